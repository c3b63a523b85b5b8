import { act, fireEvent, render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import type { ShipInfo } from "../lib/shipInfo";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { withFocusFixup } from "../test/focusFixup";
import { focusOnControlIn, pressWithKeys } from "../test/keys";
import { ship } from "../test/ships";
import { SchedulerView } from "./SchedulerView";

const HOME = ship({ pierPath: "/piers/sampel-palnet", name: "~sampel-palnet", status: "running" });
const ZOD = ship({ pierPath: "/piers/zod", name: "~zod" });
const BUS = ship({ pierPath: "/piers/bus", name: "~bus" });
const LOAD = "get_memory_schedules_for_ship";

vi.setConfig({ testTimeout: 20_000 });

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
});

function show(ships: ShipInfo[]) {
  const view = render(<SchedulerView ships={ships} />);
  return { ...view, update: (next: ShipInfo[]) => view.rerender(<SchedulerView ships={next} />) };
}

// The drop-down under the caption "Server": its button, its entries once opened, and a choice.
const chooser = () => screen.getByRole("button", { description: "Server" });
function entries(): Array<[string | null, string | null]> {
  fireEvent.click(chooser());
  const shown = screen.getAllByRole("option").map((o) => [o.textContent, o.getAttribute("aria-selected")] as [string | null, string | null]);
  fireEvent.click(chooser());
  return shown;
}
function choose(label: string) {
  fireEvent.click(chooser());
  fireEvent.click(screen.getByRole("option", { name: label }));
}
const editorShip = () => document.querySelector(".sched-ship")?.textContent;
const loadsOf = () => fake.callsOf(LOAD).map((c) => c.args.pierPath);

describe("SchedulerView", () => {
  it("offers every ship and plans the first; a choice reloads the same editor for that ship", async () => {
    show([HOME, ZOD]);
    expect(screen.getByText("Global Scheduler")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Plan maintenance" })).toBeTruthy();
    expect(
      screen.getByText("Pick a server, review the next scheduled run, and manage each operation independently."),
    ).toBeTruthy();
    expect(entries()).toEqual([
      ["~sampel-palnet - /piers/sampel-palnet", "true"],
      ["~zod - /piers/zod", "false"],
    ]);
    expect(chooser().textContent).toBe("~sampel-palnet - /piers/sampel-palnet ▼");
    expect(chooser().title).toBe("~sampel-palnet - /piers/sampel-palnet");
    await fake.answer(LOAD, [{ pierPath: HOME.pierPath, op: "pack", intervalDays: 2, enabled: true }]);
    expect(editorShip()).toBe("~sampel-palnet - /piers/sampel-palnet");

    choose("~zod - /piers/zod");
    expect(chooser().title).toBe("~zod - /piers/zod");
    expect(editorShip()).toBe("~zod - /piers/zod");
    expect(loadsOf()).toEqual([HOME.pierPath, ZOD.pierPath]);
    // Until the new ship's answer comes, the old rows stay, loading and disabled.
    expect(screen.getByText("Loading schedules...")).toBeTruthy();
    const packInterval = document.querySelector<HTMLInputElement>('.sched-card[aria-label="Pack"] input[type=number]')!;
    expect([packInterval.value, packInterval.disabled]).toEqual(["2", true]);
    await fake.answer(LOAD, []);
    expect(screen.getByText("No schedules set for this server.")).toBeTruthy();
    expect(fake.liveSubscriptions("memory-schedule-updated")).toBe(1);
  });

  it("plans the first ship when the chosen one goes, and shows the empty text when none is left", async () => {
    const view = show([HOME, ZOD, BUS]);
    choose("~bus - /piers/bus");
    view.update([HOME, ZOD]);
    expect(chooser().title).toBe("~sampel-palnet - /piers/sampel-palnet");
    expect(editorShip()).toBe("~sampel-palnet - /piers/sampel-palnet");
    view.update([]);
    expect(screen.getByText("No servers available for scheduling")).toBeTruthy();
    expect(screen.getByText("Boot a server first, then configure its maintenance plan here.")).toBeTruthy();
    expect(screen.queryByRole("button", { description: "Server" })).toBeNull();
    expect(fake.liveSubscriptions()).toBe(0);
    view.update([ZOD]);
    expect(editorShip()).toBe("~zod - /piers/zod");
  });
});

describe("focus after a button pressed with the keys waits", () => {
  // As the engine does, focus falls from a control that is disabled.
  withFocusFixup();
  const view = () => screen.getByRole("region", { name: "Scheduler" });
  const inPack = (name: string) =>
    [...document.querySelectorAll<HTMLButtonElement>('.sched-card[aria-label="Pack"] button')].find((b) => b.textContent === name)!;
  const pack = { pierPath: HOME.pierPath, op: "pack", intervalDays: 7, enabled: true, startTime: "03:00" };

  // [button, schedules before, the button, its command, the button once done, or null when it stays disabled]
  const cases: Array<[string, unknown[], () => HTMLButtonElement, string, (() => HTMLButtonElement) | null]> = [
    ["Save", [], () => inPack("Save"), "set_memory_schedule", () => inPack("Update")],
    ["Clear", [pack], () => inPack("Clear"), "clear_memory_schedule", null],
    ["Clear all", [pack], () => screen.getByRole("button", { name: "Clear all" }) as HTMLButtonElement,
      "clear_all_memory_schedules_for_ship", null],
  ];
  it.each(cases)("%s: focus stays on a control of the view, and comes back once the button can take it", async (_what, before, pressed, cmd, back) => {
    show([HOME]);
    await fake.answer(LOAD, before);
    pressWithKeys(pressed());
    await act(async () => {});
    expect(focusOnControlIn(view())).toBe(true);
    await fake.answer(cmd);
    expect(focusOnControlIn(view())).toBe(true);
    await fake.answer(LOAD, before.length ? [] : [pack]);
    expect(focusOnControlIn(view())).toBe(true);
    if (back) expect(document.activeElement).toBe(back());
    else expect(pressed().disabled).toBe(true);
  });
});
