// Builds dist/: index.html, one script and one style sheet under assets/ named by their content
// hashes, and the files of public/ as they are. The program embeds dist/ whole.
import { build } from "esbuild";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename } from "node:path";

const root = new URL(".", import.meta.url).pathname;
const dist = `${root}dist`;

rmSync(dist, { recursive: true, force: true });
mkdirSync(`${dist}/assets`, { recursive: true });

const result = await build({
  entryPoints: { index: `${root}src/main.tsx` },
  bundle: true,
  format: "esm",
  target: "es2020",
  outdir: `${dist}/assets`,
  entryNames: "[name]-[hash]",
  jsx: "automatic",
  jsxImportSource: "preact",
  minify: true,
  legalComments: "none",
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
const scripts = outputs.filter((f) => f.endsWith(".js"));
const styles = outputs.filter((f) => f.endsWith(".css"));
if (scripts.length !== 1 || styles.length !== 1 || outputs.length !== 2) {
  throw new Error(`expected one script and one style sheet, got ${outputs.join(", ")}`);
}

const page = readFileSync(`${root}src/index.html`, "utf8")
  .replace("@SCRIPT@", scripts[0])
  .replace("@STYLE@", styles[0]);
writeFileSync(`${dist}/index.html`, page);
cpSync(`${root}public`, dist, { recursive: true });
