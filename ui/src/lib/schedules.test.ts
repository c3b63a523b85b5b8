import { describe, expect, it } from "vitest";

import { intervalToSend, normalStartTime, pillClass, rowsFrom, statusText, UNSAVED } from "./schedules";

describe("start time normal form", () => {
  const cases: Array<[unknown, string]> = [
    ["7:05", "07:05"],
    ["07:05", "07:05"],
    ["0:00", "00:00"],
    ["23:59", "23:59"],
    ["7:5", "03:00"],
    ["24:00", "03:00"],
    ["12:60", "03:00"],
    ["123:00", "03:00"],
    [" 7:05", "03:00"],
    ["", "03:00"],
    [null, "03:00"],
    [undefined, "03:00"],
  ];
  it.each(cases)("%s gives %s", (text, expected) => {
    expect(normalStartTime(text)).toBe(expected);
  });
});

describe("interval sent", () => {
  const cases: Array<[number, number]> = [
    [NaN, 1],
    [0, 1],
    [-0.5, 1],
    [0.5, 1],
    [2.7, 2],
    [-4, 1],
    [30, 30],
  ];
  it.each(cases)("%d is sent as %d", (value, sent) => {
    expect(intervalToSend(value)).toBe(sent);
  });
});

describe("rows from the stored list", () => {
  it("gives every op a row, skips what is not a known op and reads ill-typed keys as the defaults", () => {
    const rows = rowsFrom([
      null as never,
      { op: "flush", intervalDays: 2 },
      { op: "roll", intervalDays: "2", enabled: "no", startTime: 730, lastRunAt: "1", running: "true", lastError: 5 },
    ]);
    expect(rows.pack).toEqual(UNSAVED);
    expect(rows.roll).toEqual({ ...UNSAVED, hasSchedule: true });
    expect(Object.keys(rows)).toEqual(["pack", "meld", "roll", "chop"]);
  });

  it("puts the last error in the row's own error only after a failed run", () => {
    const rows = rowsFrom([
      { op: "pack", lastStatus: "error", lastError: "exit status: 1" },
      { op: "meld", lastStatus: "waiting", lastError: "Maintenance already running" },
    ]);
    expect([rows.pack.lastError, rows.pack.error]).toEqual(["exit status: 1", "exit status: 1"]);
    expect([rows.meld.lastError, rows.meld.error]).toEqual(["Maintenance already running", ""]);
  });
});

describe("status pill", () => {
  // [what, row changes, text, class]
  const cases: Array<[string, Partial<typeof UNSAVED>, string, string]> = [
    ["unsaved", {}, "Not set", "sched-pill pill-unset"],
    ["saved, never run", { hasSchedule: true }, "Saved", "sched-pill"],
    ["running", { hasSchedule: true, running: true, lastStatus: "error" }, "Running", "sched-pill pill-running"],
    ["healthy", { hasSchedule: true, lastStatus: "success" }, "Healthy", "sched-pill pill-success"],
    ["waiting", { hasSchedule: true, lastStatus: "waiting" }, "Waiting", "sched-pill pill-waiting"],
    ["failed run", { hasSchedule: true, lastStatus: "error" }, "Error", "sched-pill pill-error"],
    ["refused first save", { lastStatus: "error" }, "Not set", "sched-pill pill-error"],
  ];
  it.each(cases)("%s", (_what, changes, text, className) => {
    const row = { ...UNSAVED, ...changes };
    expect([statusText(row), pillClass(row)]).toEqual([text, className]);
  });
});
