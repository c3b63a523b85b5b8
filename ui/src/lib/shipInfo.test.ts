import { describe, expect, it } from "vitest";

import { displayName, type ShipInfo } from "./shipInfo";

describe("displayName", () => {
  // [what, record, name]
  const cases: Array<[string, Pick<ShipInfo, "name" | "nickname" | "azimuthName">, string]> = [
    ["trimmed nickname", { name: "~zod", nickname: "  Home ", azimuthName: "~zod" }, "Home"],
    ["blank nickname gives azimuth", { name: "zod", nickname: "  ", azimuthName: "~zod" }, "~zod"],
    ["nothing else gives name", { name: "zod", nickname: null, azimuthName: "" }, "zod"],
  ];

  it.each(cases)("%s", (_what, record, name) => {
    expect(displayName(record)).toBe(name);
  });
});
