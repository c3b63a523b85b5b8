import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { describe, expect, it } from "vitest";

import {
  cometNameProblem,
  detectedShipName,
  expectedPiers,
  routeEvent,
  wholePercent,
  type FlowFolders,
} from "./bootWizard";
import { fileName, joinPath } from "./paths";

// The native key-file boot reads the same table, so the name the wizard shows is the one the boot uses.
const shared = JSON.parse(
  readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../../tests/data/key_ship_names.json"), "utf8"),
) as { names: { path: string; name: string }[]; refused: string[] };

describe("the detected ship name of a key file", () => {
  it("follows the key-file boot for every shared case", () => {
    expect(shared.names.length).toBeGreaterThanOrEqual(9);
    for (const c of shared.names) expect([c.path, detectedShipName(c.path)]).toEqual([c.path, c.name]);
    for (const path of shared.refused) expect([path, detectedShipName(path)]).toEqual([path, null]);
  });
});

describe("paths by the native rules", () => {
  it.each([
    ["/p", "zod", "/p/zod"],
    ["/p/", "zod", "/p/zod"],
    ["/", "zod", "/zod"],
    ["", "zod", "zod"],
    ["/p", " zod ", "/p/ zod "],
    ["/p", "/abs", "/abs"],
  ])("join(%j, %j) is %j", (base, rel, joined) => expect(joinPath(base, rel)).toBe(joined));

  it.each([
    ["/home/u/zod/", "zod"],
    ["a/.", "a"],
    ["/", null],
    ["a/..", null],
    [".", null],
  ])("the file name of %j is %j", (path, name) => expect(fileName(path)).toBe(name));
});

describe("the comet folder name", () => {
  it.each([
    ["my-urbit", null],
    ["  my urbit  ", null],
    ["...", null],
    [".hidden", null],
    ["", "empty"],
    ["   ", "empty"],
    ["\u00a0\u2003\t", "empty"],
    [".", "not-one-name"],
    [" .. ", "not-one-name"],
    ["a/b", "not-one-name"],
    ["/abs", "not-one-name"],
    ["../up", "not-one-name"],
    ["nul\0here", "not-one-name"],
  ])("%j: %j", (name, problem) => expect(cometNameProblem(name)).toBe(problem));

  it("is trimmed of exactly the blanks the native side trims", () => {
    // U+FEFF is no White_Space, though JavaScript's trim removes it; U+0085 is, though trim keeps it.
    expect(cometNameProblem("\ufeff")).toBeNull();
    expect(cometNameProblem("\u0085")).toBe("empty");
  });
});

describe("which flow an event belongs to", () => {
  const folders: FlowFolders = {
    cometFolder: "/home/u/comets",
    cometName: " my-urbit ",
    keyParent: "/home/u/ships",
    keyName: "zod",
    pierFolder: "/home/u/old/nec",
  };
  const expected = expectedPiers(folders);

  it("knows the exact pier of each flow", () => {
    expect(expected).toEqual({ comet: "/home/u/comets/ my-urbit ", key: "/home/u/ships/zod", existing: "/home/u/old/nec" });
  });

  it.each([
    ["the comet's own pier", "/home/u/comets/ my-urbit ", "comet"],
    ["the key flow's new pier", "/home/u/ships/zod", "key"],
    ["the existing pier as chosen", "/home/u/old/nec", "existing"],
    ["another ship", "/home/u/ships/bus", null],
    ["a folder that only begins with the key flow's parent", "/home/u/ships2/zod", null],
    ["the key flow's parent itself", "/home/u/ships", null],
    ["the comet pier, trimmed", "/home/u/comets/my-urbit", null],
    ["the existing pier with a trailing slash", "/home/u/old/nec/", null],
    ["no pier at all", undefined, null],
    ["a pier that is no text", 7, null],
  ])("%s", (_what, pier, flow) => expect(routeEvent(pier, expected)).toBe(flow));

  it("gives a pier that two flows name to the existing-pier flow", () => {
    const both = expectedPiers({ ...folders, pierFolder: "/home/u/ships/zod" });
    expect(routeEvent("/home/u/ships/zod", both)).toBe("existing");
  });

  it.each([
    ["no comet folder", { cometFolder: "" }, "comet"],
    ["a comet name that is refused", { cometName: ".." }, "comet"],
    ["no parent folder", { keyParent: "" }, "key"],
    ["no detected name", { keyName: "" }, "key"],
    ["no pier folder", { pierFolder: "" }, "existing"],
  ] as const)("expects nothing with %s", (_what, change, flow) =>
    expect(expectedPiers({ ...folders, ...change })[flow]).toBeNull(),
  );
});

describe("the download percent", () => {
  it.each([
    [0, 0],
    [12.4, 12],
    [12.5, 13],
    [49.5, 50],
    [99.6, 100],
    [100, 100],
    ["50", null],
    [NaN, null],
    [undefined, null],
  ])("%j shows as %j", (percent, whole) => expect(wholePercent(percent)).toBe(whole));
});
