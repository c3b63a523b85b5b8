import { describe, expect, it } from "vitest";

import { estimatedHeight, rowTops } from "./logRows";

describe("log rows", () => {
  const size = { width: 700, lineHeight: 15, charWidth: 7 };
  // [what, line, size, expected height]
  const cases: Array<[string, string, typeof size, number]> = [
    ["an empty line takes one line", "", size, 15],
    ["a short line", "ames: live", size, 15],
    ["exactly one line's worth", "x".repeat(100), size, 15],
    ["one character more wraps", "x".repeat(101), size, 30],
    ["a long line wraps onto several", "x".repeat(1000), size, 150],
    ["a tab takes eight columns", "\t".repeat(12) + "xxxx", size, 15],
    ["and thirteen of them more than a line", "\t".repeat(13), size, 30],
    ["an unmeasured box: the style sheet's font, no wrapping", "x".repeat(1000), { width: 0, lineHeight: 0, charWidth: 0 }, 14.4],
  ];
  it.each(cases)("%s", (_what, line, s, expected) => {
    expect(estimatedHeight(line, s)).toBeCloseTo(expected);
  });

  it("stacks measured rows and estimated ones by line number", () => {
    const tops = rowTops(["a", "b".repeat(150), "c"], 40, new Map([[40, 20]]), size);
    expect([...tops]).toEqual([0, 20, 50, 65]);
  });
});
