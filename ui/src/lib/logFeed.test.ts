import { describe, expect, it } from "vitest";

import { fixedLog, LogFeeds } from "./logFeed";

const arrived = (entries: Array<[string, string[]]>) => new Map(entries);

describe("log feeds", () => {
  it("tells only the watchers of the piers that got lines, once per batch, until released", () => {
    const feeds = new LogFeeds();
    const zod = feeds.feed("/p/zod");
    expect(feeds.feed("/p/zod")).toBe(zod);
    const told = { zod: 0, nec: 0 };
    const release = zod.watch(() => told.zod++);
    feeds.feed("/p/nec").watch(() => told.nec++);

    feeds.add(arrived([["/p/zod", ["a", "b"]], ["/p/bud", ["x"]]]));
    expect(told).toEqual({ zod: 1, nec: 0 });
    expect(zod.current()).toEqual({ first: 0, lines: ["a", "b"] });
    // A pier whose card came later finds the lines that came before it.
    expect(feeds.feed("/p/bud").current().lines).toEqual(["x"]);

    const before = zod.current();
    feeds.add(arrived([["/p/zod", []]]));
    expect(zod.current()).toBe(before);
    release();
    feeds.add(arrived([["/p/zod", ["c"]]]));
    expect(told.zod).toBe(1);
    expect(zod.current().lines).toEqual(["a", "b", "c"]);
  });

  it("keeps the newest 301 lines, numbered on", () => {
    const feeds = new LogFeeds();
    const lines = Array.from({ length: 1000 }, (_, i) => `l${i}`);
    feeds.add(arrived([["/p/zod", lines]]));
    expect(feeds.feed("/p/zod").current().first).toBe(699);
    expect(feeds.feed("/p/zod").current().lines).toHaveLength(301);
  });

  it("a fixed log is what it was given", () => {
    expect(fixedLog(["a"], 4).current()).toEqual({ first: 4, lines: ["a"] });
  });
});
