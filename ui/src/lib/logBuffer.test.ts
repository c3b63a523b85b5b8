import { describe, expect, it } from "vitest";

import { appendLogLine, appendLogLines, EMPTY_LOG, type LogBuffer } from "./logBuffer";

const lines = (n: number, from = 1) => Array.from({ length: n }, (_, i) => `l${i + from}`);
const buffer = (n: number, first = 0): LogBuffer => ({ first, lines: lines(n, first + 1) });

// The rule one line at a time, for comparison.
function oneByOne(start: LogBuffer, added: string[]): readonly string[] {
  let out = start.lines.slice();
  for (const l of added) out = appendLogLine(out, l);
  return out;
}

describe("log buffers", () => {
  // [what, got, expected]
  const cases: Array<[string, () => unknown, unknown]> = [
    ["append to empty", () => appendLogLine([], "a"), ["a"]],
    ["append below the limit keeps all", () => appendLogLine(lines(300), "new").length, 301],
    ["302nd line drops only the first", () => appendLogLine(lines(301), "l302"), lines(301, 2)],
    ["append to an over-full buffer", () => appendLogLine(lines(1000), "x").slice(0, 2), ["l701", "l702"]],

    ["batch into empty", () => appendLogLines(EMPTY_LOG, ["a", "b"]), { first: 0, lines: ["a", "b"] }],
    ["batch that still fits", () => appendLogLines(buffer(299), ["x", "y"]).first, 0],
    ["batch that drops a few: numbers move on", () => appendLogLines(buffer(301), lines(5, 302)), buffer(301, 5)],
    ["batch larger than a buffer", () => appendLogLines(buffer(301, 40), lines(1000, 342)), buffer(301, 1040)],
    ["empty batch keeps the buffer", () => appendLogLines(buffer(3), []), buffer(3)],
  ];

  it.each(cases)("%s", (_what, got, expected) => {
    expect(got()).toEqual(expected);
  });

  it.each([0, 1, 150, 300, 301])("a batch into a buffer of %i holds what one line at a time would", (held) => {
    for (const n of [1, 2, 300, 301, 302, 900]) {
      const start = buffer(held, 7);
      const added = lines(n, 1000);
      const got = appendLogLines(start, added);
      expect(got.lines).toEqual(oneByOne(start, added));
      // Each line keeps its number: line k of the ship is at k - first.
      expect(got.first + got.lines.length).toBe(start.first + held + n);
    }
  });

  it("leaves the buffer it was given alone", () => {
    const before = lines(301);
    appendLogLine(before, "x");
    expect(before).toEqual(lines(301));
    const held = buffer(301);
    appendLogLines(held, ["x"]);
    expect(held).toEqual(buffer(301));
  });
});
