// The JavaScript jam/cue, timed for bench_noun. Input lines:
//   load <file>   the noun is the cue of the jammed bytes in the file (answers the seconds of that)
//   jam / cue     one jam of the noun / one cue of its jam, answering the seconds it took
// The work runs in a worker with a large stack: the library recurses along the noun.
import { Worker, isMainThread, parentPort } from "node:worker_threads";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { jam, cue, cue_bytes } from "@urbit/nockjs";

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
    const t0 = performance.now();
    fn();
    return ((performance.now() - t0) / 1000).toString();
  };
  parentPort.on("message", (line) => {
    const [command, arg] = line.split(" ");
    try {
      if (command === "load") {
        const bytes = readFileSync(arg);
        parentPort.postMessage(
          timed(() => {
            noun = cue_bytes(new DataView(bytes.buffer, bytes.byteOffset, bytes.length));
            jammed = jam(noun);
          }),
        );
      } else if (command === "jam") {
        parentPort.postMessage(timed(() => jam(noun)));
      } else if (command === "cue") {
        parentPort.postMessage(timed(() => cue(jammed)));
      } else {
        parentPort.postMessage(`error unknown command ${command}`);
      }
    } catch (e) {
      parentPort.postMessage(`error ${e.message}`);
    }
  });
}
