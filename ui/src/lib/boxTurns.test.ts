import { describe, expect, it } from "vitest";

import { makeBoxTurns } from "./boxTurns";

// Frames run by hand: `frame()` starts the next one.
function frames() {
  let pending: (() => void)[] = [];
  let asked = 0;
  return {
    schedule: (run: () => void) => {
      asked++;
      pending.push(run);
    },
    asked: () => asked,
    frame() {
      const due = pending;
      pending = [];
      for (const run of due) run();
    },
  };
}

describe("box turns", () => {
  // And asks for no frame: one asked for in every frame has the engine draw later and less often.
  it("lets a box printing alone take every batch at once", () => {
    const f = frames();
    const turns = makeBoxTurns(f.schedule);
    const a = {};
    let taken = 0;
    for (let i = 0; i < 3; i++) {
      turns.ask(a, () => taken++);
      turns.ask(a, () => taken++);
      expect(taken).toBe(2 * (i + 1));
      expect(turns.shared()).toBe(false);
      f.frame();
    }
    expect(f.asked()).toBe(0);
  });

  // Boxes that all print in every frame: which of them changed in each of the next frames.
  const cases = [
    { boxes: 2, seen: ["a", "b", "a", "b", "a", "b"] },
    { boxes: 3, seen: ["a", "b", "c", "a", "b", "c"] },
  ];
  it.each(cases)("lets one of $boxes printing boxes change in each frame, in turn", ({ boxes, seen }) => {
    const f = frames();
    const turns = makeBoxTurns(f.schedule);
    const names = ["a", "b", "c"].slice(0, boxes);
    const who = new Map(names.map((n) => [n, {}]));
    const changed: string[][] = [];
    let now: string[] = [];
    // Each box asks with the same take every time, as a box does.
    const takes = new Map(names.map((n) => [n, () => now.push(n)]));
    for (let i = 0; i < seen.length; i++) {
      // A batch for every box, then the next frame begins.
      for (const n of names) turns.ask(who.get(n)!, takes.get(n)!);
      expect(turns.shared()).toBe(true);
      f.frame();
      changed.push(now);
      now = [];
    }
    // A frame draws what was taken before it began and what its start took.
    const drawn = changed.map((c) => c.join(""));
    expect(drawn).toEqual(seen);
  });

  it("runs each of a waiting box's takes once, and none of a box that is gone", () => {
    const f = frames();
    const turns = makeBoxTurns(f.schedule);
    const [a, b, c] = [{}, {}, {}];
    const ran: string[] = [];
    turns.ask(a, () => ran.push("a"));
    const lines = () => ran.push("b lines");
    turns.ask(b, lines);
    turns.ask(b, lines);
    turns.ask(b, () => ran.push("b rows"));
    turns.ask(c, () => ran.push("c"));
    turns.forget(c);
    for (let i = 0; i < 4; i++) f.frame();
    expect(ran).toEqual(["a", "b lines", "b rows"]);
  });

  it("tells a box alone again once the others have stopped for a frame", () => {
    const f = frames();
    const turns = makeBoxTurns(f.schedule);
    const [a, b] = [{}, {}];
    turns.ask(a, () => {});
    turns.ask(b, () => {});
    f.frame();
    expect(turns.shared()).toBe(true);
    turns.ask(a, () => {});
    f.frame();
    f.frame();
    let at = "";
    turns.ask(a, () => (at = "at once"));
    expect(at).toBe("at once");
    expect(turns.shared()).toBe(false);
  });
});
