import { describe, expect, it } from "vitest";

import { statusLabel, statusPill } from "./status";

describe("status", () => {
  // [what, got, expected]
  const cases: Array<[string, () => unknown, unknown]> = [
    ["booting", () => statusLabel("booting"), { text: "⏳ Booting", color: "#f59e0b" }],
    ["running", () => statusLabel("running"), { text: "● Running", color: "#10b981" }],
    ["stopped", () => statusLabel("stopped"), { text: "○ Stopped", color: "#6b7280" }],
    ["other", () => statusLabel("odd"), { text: "odd", color: "#6b7280" }],
    ["pill running", () => statusPill("running"), { text: "Running", color: "#34d399", background: "#022c22", border: "#065f46" }],
    ["pill booting", () => statusPill("booting"), { text: "Booting", color: "#fbbf24", background: "#1f1603", border: "#854d0e" }],
    ["pill other", () => statusPill("gone"), { text: "Gone", color: "#94a3b8", background: "#111827", border: "#334155" }],
  ];

  it.each(cases)("%s", (_what, got, expected) => {
    expect(got()).toEqual(expected);
  });
});
