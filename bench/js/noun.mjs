// The JavaScript jam/cue, timed for bench_noun. It builds each shape itself, by the same rules as
// the benchmark, so that its jam checks ours. Input lines:
//   make <shape> <size> <file>   builds shape a, b or c at that size, jams it once and writes the
//                                jammed bytes (least significant first) to the file
//   jam / cue                    one jam of the noun / one cue of its jammed bytes
// Each answers the seconds it took. The last round's garbage is collected before the clock starts,
// and a result is let go only after it has stopped.
// The work runs in a worker with a large stack: the library recurses along the noun.
import { Worker, isMainThread, parentPort } from "node:worker_threads";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { Atom, Cell, jam, cue_bytes, bigintToDataView } from "@urbit/nockjs";

const shapes = {
  // [1 2 ... n 0]
  a(n) {
    let list = Atom.zero;
    for (let i = n; i > 0; i--) list = new Cell(Atom.fromInt(i), list);
    return list;
  },
  // n leaves (a power of two): leaf i is T[x_i & 1023] with T[k] = 2^40 + k * 1000003, the table's
  // atoms shared, x_i the successive xorshift32 states after the seed 2463534242; neighbours are
  // joined level by level.
  b(n) {
    const table = [];
    for (let k = 0; k < 1024; k++) table.push(new Atom(2n ** 40n + BigInt(k * 1000003)));
    let level = new Array(n);
    let x = 2463534242;
    for (let i = 0; i < n; i++) {
      x ^= x << 13;
      x ^= x >>> 17;
      x ^= x << 5;
      level[i] = table[x & 1023];
    }
    while (level.length > 1) {
      const next = new Array(level.length / 2);
      for (let i = 0; i < next.length; i++) next[i] = new Cell(level[2 * i], level[2 * i + 1]);
      level = next;
    }
    return level[0];
  },
  // n bytes of xorshift64* from the seed 42, each output least significant byte first; the top
  // byte made non-zero.
  c(n) {
    const words = new DataView(new ArrayBuffer(Math.ceil(n / 8) * 8));
    let s = 42n;
    for (let i = 0; i < words.byteLength; i += 8) {
      s ^= s >> 12n;
      s = BigInt.asUintN(64, s ^ (s << 25n));
      s ^= s >> 27n;
      words.setBigUint64(i, BigInt.asUintN(64, s * 0x2545f4914f6cdd1dn), true);
    }
    const bytes = Buffer.from(words.buffer, 0, n);
    bytes[n - 1] |= 0x80;
    return new Atom(BigInt("0x" + Buffer.from(bytes).reverse().toString("hex")));
  },
};

if (isMainThread) {
  const worker = new Worker(new URL(import.meta.url), { resourceLimits: { stackSizeMb: 2048 } });
  worker.on("message", (answer) => console.log(answer));
  worker.on("error", (e) => {
    console.log(`error ${e.message}`);
    process.exit(1);
  });
  createInterface({ input: process.stdin })
    .on("line", (line) => worker.postMessage(line.trim()))
    .on("close", () => worker.terminate());
} else {
  let noun = null;
  let jammed = null;
  const timed = (fn) => {
    globalThis.gc?.();
    const t0 = performance.now();
    let result = fn();
    const seconds = (performance.now() - t0) / 1000;
    result = null;
    return seconds.toString();
  };
  parentPort.on("message", (line) => {
    const [command, ...args] = line.split(" ");
    try {
      if (command === "make") {
        const [shape, size, file] = args;
        if (!shapes[shape]) throw new Error(`unknown shape ${shape}`);
        noun = null;
        jammed = null;
        noun = shapes[shape](Number(size));
        parentPort.postMessage(
          timed(() => {
            jammed = bigintToDataView(jam(noun).number);
            writeFileSync(file, new Uint8Array(jammed.buffer, jammed.byteOffset, jammed.byteLength));
          }),
        );
      } else if (command === "jam") {
        parentPort.postMessage(timed(() => jam(noun)));
      } else if (command === "cue") {
        parentPort.postMessage(timed(() => cue_bytes(jammed)));
      } else {
        parentPort.postMessage(`error unknown command ${command}`);
      }
    } catch (e) {
      parentPort.postMessage(`error ${e.message}`);
    }
  });
}
