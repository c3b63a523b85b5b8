import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";

import {
  appendLogLine,
  displayName,
  loomHint,
  loomText,
  normaliseLoom,
  sizeText,
  statusLabel,
  statusPill,
  useSecondClick,
} from "./helpers";
import { advance } from "../test/timers";

const lines = (n: number, from = 1) => Array.from({ length: n }, (_, i) => `l${i + from}`);

describe("shared helpers", () => {
  // [what, got, expected]
  const cases: Array<[string, () => unknown, unknown]> = [
    ["size 0", () => sizeText(0), "0 B"],
    ["size 1023", () => sizeText(1023), "1023 B"],
    ["size 1536 rounds half up", () => sizeText(1536), "2 KB"],
    ["size 1048575 stays in KB", () => sizeText(1048575), "1024 KB"],
    ["size 1 MiB", () => sizeText(1048576), "1.0 MB"],
    ["size 1.25 MiB rounds half up", () => sizeText(1310720), "1.3 MB"],
    ["size 1.5 GiB", () => sizeText(1.5 * 1024 ** 3), "1.5 GB"],
    ["size 1024 TiB stays in TB", () => sizeText(1024 ** 5), "1024.0 TB"],

    ["loom 31 reads as the default", () => normaliseLoom("31"), "none"],
    ["loom 33 kept", () => normaliseLoom("33"), "33"],
    ["loom none kept", () => normaliseLoom("none"), "none"],
    ["loom absent", () => normaliseLoom(undefined), "none"],
    ["loom null", () => normaliseLoom(null), "none"],
    ["loom unknown", () => normaliseLoom("35"), "none"],
    ["loom text default for 31", () => loomText("31"), "2 GiB (default)"],
    ["loom text default for empty", () => loomText(""), "2 GiB (default)"],
    ["loom text 34", () => loomText("34"), "--loom 34"],
    ["loom hint default", () => loomHint("none"), "Restart with Urbit's default 2 GiB loom"],
    ["loom hint 32", () => loomHint("32"), "Restart with --loom 32"],

    ["name: trimmed nickname", () => displayName({ name: "~zod", nickname: "  Home ", azimuthName: "~zod" }), "Home"],
    ["name: blank nickname gives azimuth", () => displayName({ name: "zod", nickname: "  ", azimuthName: "~zod" }), "~zod"],
    ["name: nothing else gives name", () => displayName({ name: "zod", nickname: null, azimuthName: "" }), "zod"],

    ["status booting", () => statusLabel("booting"), { text: "⏳ Booting", color: "#f59e0b" }],
    ["status running", () => statusLabel("running"), { text: "● Running", color: "#10b981" }],
    ["status stopped", () => statusLabel("stopped"), { text: "○ Stopped", color: "#6b7280" }],
    ["status other", () => statusLabel("odd"), { text: "odd", color: "#6b7280" }],
    ["pill running", () => statusPill("running"), { text: "Running", color: "#34d399", background: "#022c22", border: "#065f46" }],
    ["pill booting", () => statusPill("booting"), { text: "Booting", color: "#fbbf24", background: "#1f1603", border: "#854d0e" }],
    ["pill other", () => statusPill("gone"), { text: "Gone", color: "#94a3b8", background: "#111827", border: "#334155" }],

    ["log append to empty", () => appendLogLine([], "a"), ["a"]],
    ["log append below the limit keeps all", () => appendLogLine(lines(300), "new").length, 301],
    ["log 302nd line drops only the first", () => appendLogLine(lines(301), "l302"), lines(301, 2)],
    ["log append to an over-full buffer", () => appendLogLine(lines(1000), "x").slice(0, 2), ["l701", "l702"]],
  ];

  it.each(cases)("%s", (_what, got, expected) => {
    expect(got()).toEqual(expected);
  });

  it("leaves the buffer it was given alone", () => {
    const before = lines(301);
    appendLogLine(before, "x");
    expect(before).toEqual(lines(301));
  });
});

function ConfirmButton({ onConfirm }: { onConfirm: () => void }) {
  const confirm = useSecondClick();
  return <button onClick={() => confirm.click(onConfirm)}>{confirm.armed ? "Click again to stop" : "Stop"}</button>;
}

describe("second-click confirmation", () => {
  it("acts on the second click within 3,000 ms, and only arms again after", () => {
    vi.useFakeTimers();
    const onConfirm = vi.fn();
    render(<ConfirmButton onConfirm={onConfirm} />);

    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(screen.getByRole("button").textContent).toBe("Click again to stop");
    advance(2999);
    fireEvent.click(screen.getByRole("button", { name: "Click again to stop" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button").textContent).toBe("Stop");

    // Armed again, then left: at 3,000 ms it falls back and a click only arms.
    fireEvent.click(screen.getByRole("button"));
    advance(3000);
    expect(screen.getByRole("button").textContent).toBe("Stop");
    fireEvent.click(screen.getByRole("button"));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button").textContent).toBe("Click again to stop");
  });
});
