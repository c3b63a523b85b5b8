// What the page as a whole promises: outside text never becomes markup, the page carries its
// content security policy, and the pictures it ships are all there.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The tests run in ui/ (where vitest.config.ts is).
const ui = process.cwd();

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(tsx?|html)$/.test(name) ? [path] : [];
  });
}

// Every way of turning a text into markup; spelled in pieces so this file does not match itself.
const MARKUP_SINKS = ["inner" + "HTML", "outer" + "HTML", "dangerouslySet" + "InnerHTML", "insertAdjacent" + "HTML",
                      "document." + "write", "createContextual" + "Fragment"];

// The 47 icon pictures, by code point.
const ICONS = `1F308 1F31C 1F320 1F338 1F339 1F33B 1F3B8 1F3B9 1F3BA 1F3E5 1F3F9 1F411 1F414 1F416 1F41D 1F42E
  1F42F 1F47B 1F492 1F497 1F4A9 1F4AA 1F4AE 1F525 1F5FD 1F603 1F60A 1F64F 1F680 1F681 1F929 1F941 1F97D 1F984
  1F98A 1F98B 1F99D 1F9AE 1F9ED 1FA89 1FA93 23F1 2604 2696 26CF 2708 2B50`.split(/\s+/);

describe("the page", () => {
  it("never turns text into markup", () => {
    const hits = sources(join(ui, "src")).flatMap((file) => {
      const text = readFileSync(file, "utf8");
      return MARKUP_SINKS.filter((sink) => text.includes(sink)).map((sink) => `${file}: ${sink}`);
    });
    expect(hits).toEqual([]);
  });

  it("carries its content security policy and loads only its own script and style sheet", () => {
    const page = readFileSync(join(ui, "src/index.html"), "utf8");
    expect(page).toContain(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'" />`,
    );
    expect(page).not.toMatch(/<style|style=|<script>/);
  });

  it("ships the 47 icon pictures on a 72 by 72 view box and nothing else but the page icon", () => {
    const files = readdirSync(join(ui, "public")).sort();
    expect(files).toEqual([...ICONS.map((c) => `${c}.svg`), "favicon.ico"].sort());
    for (const code of ICONS) {
      const svg = readFileSync(join(ui, "public", `${code}.svg`), "utf8");
      expect(svg, code).toMatch(/<svg[^>]*viewBox="0 0 72 72"/);
      expect(svg, code).not.toMatch(/<script|on\w+=/i);
    }
  });

  it("has a page icon of 16, 32 and 48 px PNG images", () => {
    const ico = readFileSync(join(ui, "public/favicon.ico"));
    expect([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)]).toEqual([0, 1, 3]);
    const images = [0, 1, 2].map((i) => {
      const entry = 6 + 16 * i;
      const at = ico.readUInt32LE(entry + 12);
      const png = ico.subarray(at, at + ico.readUInt32LE(entry + 8));
      return { size: ico[entry], png: png.subarray(1, 4).toString("ascii"), width: png.readUInt32BE(16) };
    });
    expect(images).toEqual([16, 32, 48].map((size) => ({ size, png: "PNG", width: size })));
  });
});
