// The JavaScript sigil renderer, timed for bench_sigil. Reads ship names (one a line) from the file
// named by its argument; then each input line "<config> <passes>" renders every name `passes` times
// and answers the seconds it took.
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import sigil from "@urbit/sigil-js/core";

const names = readFileSync(process.argv[2], "utf8").split("\n").filter((n) => n);
const configs = {
  card: { size: 108, space: "none", detail: "default" },
  plain: { size: 128, space: "default", detail: "none" },
};

let sink = 0;
createInterface({ input: process.stdin }).on("line", (line) => {
  const [name, passes] = line.trim().split(" ");
  const config = configs[name];
  if (!config) return console.log(`error unknown configuration ${name}`);
  const t0 = performance.now();
  for (let p = 0; p < Number(passes); p++) for (const point of names) sink += sigil({ point, ...config }).length;
  console.log(((performance.now() - t0) / 1000).toString());
});
process.on("exit", () => sink);
