// Writes jam.vectors: nouns of varied shapes with their jam as computed by @urbit/nockjs, an
// implementation independent of ours. Run once (`npm install && npm run generate`); the output is
// committed as data and the tests read it without Node.
//
// Line format: <jammed bytes as hex, least significant byte first> TAB <noun>
// where a noun is an atom in lower-case hex digits (most significant first, "0" for zero) or a
// cell "[head tail]". Lines starting with "#" are comments.
//
// nockjs reads zero bits past the end of its input, so only valid nouns are generated here.
import { writeFileSync, readFileSync } from "node:fs";
import { Atom, Cell, jam, cue } from "@urbit/nockjs";

const pkg = JSON.parse(readFileSync(new URL("./node_modules/@urbit/nockjs/package.json", import.meta.url)));

// Deterministic PRNG (mulberry32) so that a rerun gives the same file.
let seed = 0x5eed1234;
function rnd() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const rint = (n) => Math.floor(rnd() * n);
const A = (v) => new Atom(BigInt(v));
const C = (h, t) => new Cell(h, t);
const randBig = (bytes) => {
  let v = 0n;
  for (let i = 0; i < bytes; i++) v = (v << 8n) | BigInt(rint(256));
  return v;
};
const cord = (s) => {
  let v = 0n;
  const b = Buffer.from(s, "utf8");
  for (let i = b.length - 1; i >= 0; i--) v = (v << 8n) | BigInt(b[i]);
  return new Atom(v);
};

const cases = []; // [label, noun]
const add = (label, n) => cases.push([label, n]);

// Atoms at bit and byte boundaries.
for (const k of [1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000, 4096]) {
  const p = 1n << BigInt(k);
  add(`2^${k}-1`, new Atom(p - 1n));
  add(`2^${k}`, new Atom(p));
  add(`2^${k}+1`, new Atom(p + 1n));
}
for (const v of [0, 1, 2, 3, 4, 5, 6, 7, 100, 65535]) add(`atom ${v}`, A(v));
// Large atoms.
for (const bytes of [9, 16, 17, 100, 1000, 4099, 20000]) add(`random ${bytes} bytes`, new Atom(randBig(bytes) | (1n << BigInt(8 * bytes - 1))));

// Pairs of small and large atoms: atom written again versus backreference.
const few = [0n, 1n, 2n, 3n, 7n, 8n, 255n, 256n, 1n << 16n, 1n << 40n, (1n << 64n) + 5n];
for (const a of few) for (const b of few) add(`[${a} ${b}]`, C(new Atom(a), new Atom(b)));
for (const a of few) add(`[[${a} 2] [${a} 2]]`, C(C(new Atom(a), A(2)), C(new Atom(a), A(2))));

// Lists: distinct atoms, one repeated atom, repeated big atoms, repeated cells.
function list(items) {
  let n = A(0);
  for (let i = items.length - 1; i >= 0; i--) n = C(items[i], n);
  return n;
}
for (const len of [1, 2, 10, 100, 1000, 3000]) {
  add(`list of ${len} distinct`, list(Array.from({ length: len }, (_, i) => A(i + 1))));
  add(`list of ${len} same`, list(Array.from({ length: len }, () => A(12345))));
}
for (const len of [5, 50, 500]) {
  const big = new Atom(randBig(40));
  add(`list of ${len} same big`, list(Array.from({ length: len }, () => big)));
  const cell = C(A(3), C(A(4), A(5)));
  add(`list of ${len} same cell`, list(Array.from({ length: len }, () => cell)));
}
// Left-leaning chains.
for (const len of [10, 500, 2000]) {
  let n = A(1);
  for (let i = 0; i < len; i++) n = C(n, A(i % 7));
  add(`left chain ${len}`, n);
}
// Balanced trees with total sharing, and with leaves from a small pool.
for (const depth of [1, 2, 5, 8, 12]) {
  let t = A(42);
  for (let i = 0; i < depth; i++) t = C(t, t);
  add(`shared tree depth ${depth}`, t);
}
function balanced(depth, leaf) {
  let level = Array.from({ length: 1 << depth }, (_, i) => leaf(i));
  while (level.length > 1) {
    const next = [];
    for (let i = 0; i < level.length; i += 2) next.push(C(level[i], level[i + 1]));
    level = next;
  }
  return level[0];
}
for (const depth of [4, 8, 11]) {
  add(`balanced ${depth} pool 16`, balanced(depth, (i) => A((i * 7919) % 16)));
  add(`balanced ${depth} pool big`, balanced(depth, (i) => new Atom((1n << 50n) + BigInt((i * 31) % 64))));
}
// Texts and a request noun.
for (const s of ["fyrd", "base", "khan-eval", "ted-eval", "noun", "caf\u00e9 \u2603", "a".repeat(300)]) add(`cord ${s.slice(0, 20)}`, cord(s));
add(
  "khan request",
  [A(0), cord("fyrd"), cord("base"), cord("khan-eval"), cord("noun"), cord("ted-eval"), cord("(add 2 2)")].reduceRight(
    (acc, x) => C(x, acc),
    A(0),
  ),
);
// Random trees built from a pool, so that subtrees repeat and are shared.
for (let r = 0; r < 150; r++) {
  const pool = [];
  const budget = 1 + (r % 80);
  for (let i = 0; i < budget; i++) {
    if (pool.length < 2 || rint(10) < 3) {
      const w = rint(5);
      pool.push(w === 4 ? new Atom(randBig(1 + rint(40))) : new Atom(randBig(rint(9)) >> BigInt(rint(8))));
    } else {
      pool.push(C(pool[rint(pool.length)], pool[rint(pool.length)]));
    }
  }
  add(`random tree ${r}`, pool[pool.length - 1]);
}

function text(n) {
  // Iterative printer: pending pieces are nouns or literal strings.
  const out = [];
  const stack = [n];
  while (stack.length) {
    const x = stack.pop();
    if (typeof x === "string") out.push(x);
    else if (x instanceof Cell) stack.push("]", x.tail, " ", x.head, "[");
    else out.push(x.number.toString(16));
  }
  return out.join("");
}
function hexBytes(a) {
  let v = a.number;
  let s = "";
  while (v > 0n) {
    s += (v & 0xffn).toString(16).padStart(2, "0");
    v >>= 8n;
  }
  return s;
}

const lines = [
  `# jam vectors computed by @urbit/nockjs ${pkg.version} (jam), each checked with its cue`,
  `# generated by tests/noun/vectors/generate.mjs on Node ${process.version}; ${cases.length} vectors`,
];
for (const [label, n] of cases) {
  const j = jam(n);
  if (!cue(j).equals(n)) throw new Error(`nockjs round trip failed: ${label}`);
  lines.push(`# ${label}`);
  lines.push(`${hexBytes(j)}\t${text(n)}`);
}
writeFileSync(new URL("./jam.vectors", import.meta.url), lines.join("\n") + "\n");
console.log(`wrote ${cases.length} vectors`);
