import { describe, expect, it, vi } from "vitest";

import { ICON_MAP_KEY, isPagePath, readIcon, writeIcon } from "./iconMap";

const P = "/piers/zod";

describe("icon map", () => {
  // [what, stored value (null: no key), icon read for P]
  const reads: Array<[string, string | null, string]> = [
    ["no key", null, ""],
    ["an entry, trimmed", JSON.stringify({ [P]: "  /2B50.svg \n" }), "/2B50.svg"],
    ["no entry for the pier", JSON.stringify({ "/piers/bus": "/2B50.svg" }), ""],
    ["a value that does not parse", "{not json", ""],
    ["a value that is no object", JSON.stringify(["/2B50.svg"]), ""],
    ["an entry that is no text", JSON.stringify({ [P]: 5 }), ""],
  ];
  it.each(reads)("reads %s", (_what, stored, icon) => {
    if (stored !== null) localStorage.setItem(ICON_MAP_KEY, stored);
    expect(readIcon(localStorage, P)).toBe(icon);
  });

  it("reads only own entries, whatever the pier path", () => {
    localStorage.setItem(ICON_MAP_KEY, "{}");
    expect(readIcon(localStorage, "constructor")).toBe("");
    expect(readIcon(localStorage, "__proto__")).toBe("");
  });

  // [what, stored before (null: no key), icon written for P, stored after]
  const writes: Array<[string, string | null, string, string | null]> = [
    ["into no key", null, "/2B50.svg", JSON.stringify({ [P]: "/2B50.svg" })],
    ["beside other piers", JSON.stringify({ a: "/x.svg" }), "/2B50.svg", JSON.stringify({ a: "/x.svg", [P]: "/2B50.svg" })],
    ["the empty path removes the entry", JSON.stringify({ a: "/x.svg", [P]: "/y.svg" }), "", JSON.stringify({ a: "/x.svg" })],
    ["nothing over a value that does not parse", "{broken", "/2B50.svg", "{broken"],
    ["nothing over a value that is no object", "[1]", "/2B50.svg", "[1]"],
  ];
  it.each(writes)("writes %s", (_what, before, icon, after) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    if (before !== null) localStorage.setItem(ICON_MAP_KEY, before);
    writeIcon(localStorage, P, icon);
    expect(localStorage.getItem(ICON_MAP_KEY)).toBe(after);
  });

  it("a pier path named __proto__ is an entry like any other", () => {
    writeIcon(localStorage, "__proto__", "/2B50.svg");
    expect(readIcon(localStorage, "__proto__")).toBe("/2B50.svg");
    expect(localStorage.getItem(ICON_MAP_KEY)).toBe('{"__proto__":"/2B50.svg"}');
  });

  it("a storage that refuses leaves everything as it was", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const refusing = {
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    } as unknown as Storage;
    expect(() => writeIcon(refusing, P, "/2B50.svg")).not.toThrow();
    expect(errors).toHaveBeenCalled();
    expect(readIcon(null, P)).toBe("");
  });

  it.each([
    ["/2B50.svg", true],
    ["/flags/Red Flag.svg", true],
    ["", false],
    ["2B50.svg", false],
    ["//example.com/x.svg", false],
    ["/a:b.svg", false],
    ["javascript:alert(1)", false],
  ])("%s is a page path: %s", (path, expected) => {
    expect(isPagePath(path)).toBe(expected);
  });
});
