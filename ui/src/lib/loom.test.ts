import { describe, expect, it } from "vitest";

import { loomHint, loomText, normaliseLoom } from "./loom";

describe("loom", () => {
  // [what, got, expected]
  const cases: Array<[string, () => unknown, unknown]> = [
    ["31 reads as the default", () => normaliseLoom("31"), "none"],
    ["33 kept", () => normaliseLoom("33"), "33"],
    ["none kept", () => normaliseLoom("none"), "none"],
    ["absent", () => normaliseLoom(undefined), "none"],
    ["null", () => normaliseLoom(null), "none"],
    ["unknown", () => normaliseLoom("35"), "none"],
    ["text default for 31", () => loomText("31"), "2 GiB (default)"],
    ["text default for empty", () => loomText(""), "2 GiB (default)"],
    ["text 34", () => loomText("34"), "--loom 34"],
    ["hint default", () => loomHint("none"), "Restart with Urbit's default 2 GiB loom"],
    ["hint 32", () => loomHint("32"), "Restart with --loom 32"],
    ["hint of a boot, default", () => loomHint("none", "Boot"), "Boot with Urbit's default 2 GiB loom"],
    ["hint of a boot, 30", () => loomHint("30", "Boot"), "Boot with --loom 30"],
  ];

  it.each(cases)("%s", (_what, got, expected) => {
    expect(got()).toEqual(expected);
  });
});
