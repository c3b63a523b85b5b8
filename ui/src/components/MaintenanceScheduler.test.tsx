import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { ShipInfo } from "../lib/shipInfo";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ship } from "../test/ships";
import { isBusy } from "../test/keys";
import { advance } from "../test/timers";
import { MaintenanceScheduler } from "./MaintenanceScheduler";

// Run times are shown in local time: pin the zone so the texts are known.
process.env.TZ = "UTC";

const HOME = ship({ pierPath: "/piers/sampel-palnet", name: "~sampel-palnet", status: "running" });
const ZOD = ship({ pierPath: "/piers/zod", name: "~zod" });
const LOAD = "get_memory_schedules_for_ship";

// A stored schedule as the native side answers it.
function stored(op: string, changes: Record<string, unknown> = {}) {
  return {
    pierPath: HOME.pierPath,
    op,
    intervalDays: 1,
    enabled: true,
    startTime: "03:00",
    lastRunAt: null,
    nextRunAt: null,
    lastStatus: null,
    lastError: null,
    running: false,
    ...changes,
  };
}

// The first render of a file warms jsdom up, slowly on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
});

async function open(record: ShipInfo = HOME, schedules: unknown[] = []) {
  const view = render(<MaintenanceScheduler ship={record} />);
  await fake.answer(LOAD, schedules);
  return view;
}

// One operation's row (cards in jsdom, which lays nothing out and so measures 0 px).
const row = (label: string) => {
  const found = document.querySelector<HTMLElement>(`.sched-card[aria-label="${label}"]`);
  if (!found) throw new Error(`no row ${label}`);
  return found;
};
const inRow = (label: string) => within(row(label));
const statusLine = () => document.querySelector(".sched-line")?.textContent ?? null;
const intervalOf = (label: string) => inRow(label).getByLabelText("Every N days") as HTMLInputElement;
const startOf = (label: string) => inRow(label).getByLabelText("Start time") as HTMLInputElement;
const switchOf = (label: string) => row(label).querySelector<HTMLInputElement>("input[type=checkbox]")!;
// Role queries are slow in jsdom; a row's buttons are few and found by their text.
function buttonIn(label: string, name: string): HTMLButtonElement {
  const found = [...row(label).querySelectorAll("button")].find((b) => b.textContent === name);
  if (!found) throw new Error(`no button ${name} in ${label}`);
  return found;
}
const pillOf = (label: string) => row(label).querySelector(".sched-pill") as HTMLElement;
const errorsOf = (label: string) => [...row(label).querySelectorAll(".sched-row-error")].map((e) => e.textContent);
const runTimes = (label: string) =>
  [...row(label).querySelectorAll(".sched-field")].slice(3).map((f) => f.lastElementChild?.textContent);

describe("loading", () => {
  it("shows four unsaved rows for a ship without schedules", async () => {
    render(<MaintenanceScheduler ship={HOME} />);
    expect(statusLine()).toBe("Loading schedules...");
    expect(intervalOf("Pack").disabled).toBe(true);
    expect(fake.next(LOAD).args).toEqual({ pierPath: HOME.pierPath });
    await fake.answer(LOAD, []);

    expect(screen.getByText("Memory Scheduler")).toBeTruthy();
    expect(screen.getByText("~sampel-palnet - /piers/sampel-palnet")).toBeTruthy();
    expect(statusLine()).toBe("No schedules set for this server.");
    for (const [label, description] of [
      ["Pack", "Compact loom memory"],
      ["Meld", "Deduplicate loom data"],
      ["Roll", "Compact event log"],
      ["Chop", "Trim old snapshots"],
    ]) {
      expect(inRow(label).getByText(description)).toBeTruthy();
      expect(pillOf(label).textContent).toBe("Not set");
      expect(intervalOf(label).value).toBe("7");
      expect(buttonIn(label, "7d").getAttribute("aria-pressed")).toBe("true");
      expect(startOf(label).value).toBe("03:00");
      expect(inRow(label).getByLabelText("Active")).toBeTruthy();
      expect(runTimes(label)).toEqual(["--", "--"]);
      expect(buttonIn(label, "Save").disabled).toBe(false);
      expect(buttonIn(label, "Clear").disabled).toBe(true);
    }
    expect((screen.getByRole("button", { name: "Clear all" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("maps stored schedules onto their rows", async () => {
    const next = Date.UTC(2030, 0, 2, 3, 4, 56) / 1000;
    await open(HOME, [
      stored("pack", { lastStatus: "error", lastError: "exit status: 1", startTime: "7:05", intervalDays: 3 }),
      stored("meld", { running: true, lastStatus: "success", enabled: false }),
      stored("roll", { lastStatus: "success", lastRunAt: next - 86400, nextRunAt: next, startTime: "24:00" }),
      { pierPath: HOME.pierPath, op: "chop", lastStatus: "waiting", lastError: "Maintenance already running", lastRunAt: 0 },
    ]);
    expect(statusLine()).toBe(null);
    expect(["Pack", "Meld", "Roll", "Chop"].map((l) => pillOf(l).textContent)).toEqual([
      "Error",
      "Running",
      "Healthy",
      "Waiting",
    ]);
    // The error of a failed run once under its pill; another status's error too.
    expect(errorsOf("Pack")).toEqual(["exit status: 1"]);
    expect(errorsOf("Chop")).toEqual(["Maintenance already running"]);
    expect(errorsOf("Roll")).toEqual([]);
    expect([intervalOf("Pack").value, startOf("Pack").value]).toEqual(["3", "07:05"]);
    expect(startOf("Roll").value).toBe("03:00");
    expect(inRow("Meld").getByLabelText("Paused")).toBeTruthy();
    // Keys left out take the unsaved defaults.
    expect([intervalOf("Chop").value, startOf("Chop").value, switchOf("Chop").checked]).toEqual(["7", "03:00", true]);
    expect(runTimes("Chop")).toEqual(["--", "--"]);
    // Month, day, hour and minute in local time; no year, no seconds.
    const [last, nextText] = runTimes("Roll");
    for (const text of [last, nextText]) {
      expect(text).toMatch(/Jan/);
      expect(text).toMatch(/3:04/);
      expect(text).not.toMatch(/2030|:56/);
    }
    expect(nextText).toMatch(/\b2\b/);
    expect(buttonIn("Pack", "Update").disabled).toBe(false);
    expect(buttonIn("Pack", "Clear").disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Clear all" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows a failed load in the status line and keeps the rows", async () => {
    await open(HOME, [stored("pack", { intervalDays: 5 })]);
    fake.emit("memory-schedule-updated", { op: "pack", pierPath: HOME.pierPath, success: true });
    await fake.fail(LOAD, "No ship found at /piers/sampel-palnet");
    expect(statusLine()).toBe("No ship found at /piers/sampel-palnet");
    expect(intervalOf("Pack").value).toBe("5");
  });

  it("reloads on memory-schedule-updated for its ship only, and follows a new pier", async () => {
    const view = await open();
    fake.emit("memory-schedule-updated", { op: "pack", pierPath: ZOD.pierPath, success: true });
    fake.emit("memory-schedule-updated", { deletedAll: true, pierPath: `${HOME.pierPath}/`, success: true });
    expect(fake.callsOf(LOAD)).toHaveLength(1);
    fake.emit("memory-schedule-updated", { deletedAll: true, pierPath: HOME.pierPath, success: true });
    expect(fake.callsOf(LOAD)).toHaveLength(2);
    await fake.answer(LOAD, [stored("roll", { lastStatus: "running", running: true })]);
    expect(pillOf("Roll").textContent).toBe("Running");

    view.rerender(<MaintenanceScheduler ship={ZOD} />);
    expect(fake.next(LOAD).args).toEqual({ pierPath: ZOD.pierPath });
    expect(fake.liveSubscriptions("memory-schedule-updated")).toBe(1);
    fake.emit("memory-schedule-updated", { op: "pack", pierPath: HOME.pierPath, success: true });
    expect(fake.callsOf(LOAD)).toHaveLength(3);
    view.unmount();
    expect(fake.liveSubscriptions()).toBe(0);
  });

  it("drops a slow load of the ship left behind", async () => {
    const view = render(<MaintenanceScheduler ship={HOME} />);
    const homeLoad = fake.next(LOAD);
    view.rerender(<MaintenanceScheduler ship={ZOD} />);
    // The old answer comes first: the new ship's rows are still loading.
    await homeLoad.resolve([stored("pack", { intervalDays: 2 })]);
    expect(statusLine()).toBe("Loading schedules...");
    expect(intervalOf("Pack").disabled).toBe(true);
    await fake.answer(LOAD, []);
    expect(pillOf("Pack").textContent).toBe("Not set");

    // And an old answer that comes last changes nothing either.
    view.rerender(<MaintenanceScheduler ship={HOME} />);
    const slow = fake.next(LOAD);
    view.rerender(<MaintenanceScheduler ship={ZOD} />);
    await fake.pending(LOAD)[1].resolve([{ ...stored("meld"), pierPath: ZOD.pierPath }]);
    await slow.resolve([stored("pack", { intervalDays: 2 })]);
    expect(pillOf("Pack").textContent).toBe("Not set");
    expect(pillOf("Meld").textContent).toBe("Saved");
    expect(intervalOf("Pack").value).toBe("7");
    // A save now writes the chosen ship's settings for the chosen ship.
    fireEvent.click(buttonIn("Pack", "Save"));
    expect(fake.next("set_memory_schedule").args).toEqual({
      schedule: { pierPath: ZOD.pierPath, op: "pack", intervalDays: 7, enabled: true, startTime: "03:00" },
    });
  });
});

describe("saving", () => {
  it("sends exactly the five keys of the edited row, confirms, and reloads", async () => {
    await open();
    fireEvent.input(intervalOf("Roll"), { target: { value: "3" } });
    expect(buttonIn("Roll", "7d").getAttribute("aria-pressed")).toBe("false");
    fireEvent.input(startOf("Roll"), { target: { value: "22:30" } });
    fireEvent.click(switchOf("Roll"));
    expect(inRow("Roll").getByLabelText("Paused")).toBeTruthy();
    fireEvent.click(buttonIn("Roll", "Save"));

    expect(isBusy(buttonIn("Roll", "Saving..."))).toBe(true);
    expect(fake.next("set_memory_schedule").args).toEqual({
      schedule: { pierPath: HOME.pierPath, op: "roll", intervalDays: 3, enabled: false, startTime: "22:30" },
    });
    await fake.answer("set_memory_schedule");
    expect(statusLine()).toBe("Roll schedule saved.");
    await fake.answer(LOAD, [stored("roll", { intervalDays: 3, enabled: false, startTime: "22:30" })]);
    expect(pillOf("Roll").textContent).toBe("Saved");
    expect(buttonIn("Roll", "Update")).toBeTruthy();
  });

  // [what the field holds, interval sent]
  const intervals: Array<[string, number]> = [
    ["", 1],
    ["0", 1],
    ["2.7", 2],
    ["-4", 1],
    ["30", 30],
    ["4294967296", 4294967296],
  ];
  it.each(intervals)("an interval of '%s' is sent as %d", async (typed, sent) => {
    await open();
    fireEvent.input(intervalOf("Meld"), { target: { value: typed } });
    fireEvent.click(buttonIn("Meld", "Save"));
    expect((fake.next("set_memory_schedule").args.schedule as { intervalDays: number }).intervalDays).toBe(sent);
  });

  it("sets the interval with the quick buttons and a cleared start time reads 03:00 at once", async () => {
    await open();
    fireEvent.click(buttonIn("Chop", "1d"));
    expect(intervalOf("Chop").value).toBe("1");
    expect(buttonIn("Chop", "1d").getAttribute("aria-pressed")).toBe("true");
    fireEvent.input(startOf("Chop"), { target: { value: "05:45" } });
    fireEvent.input(startOf("Chop"), { target: { value: "" } });
    expect(startOf("Chop").value).toBe("03:00");
  });

  it("shows a refused save's text under that row, in the red pill, keeping what was typed", async () => {
    await open(HOME, [stored("pack", { lastStatus: "success" })]);
    fireEvent.input(intervalOf("Meld"), { target: { value: "4294967296" } });
    fireEvent.click(buttonIn("Meld", "Save"));
    const refusal =
      "invalid args `schedule` for command `set_memory_schedule`: invalid value: integer `4294967296`, expected u32";
    await fake.fail("set_memory_schedule", refusal);
    expect(errorsOf("Meld")).toEqual([refusal]);
    expect(pillOf("Meld").textContent).toBe("Not set");
    expect(pillOf("Meld").classList.contains("pill-error")).toBe(true);
    expect(intervalOf("Meld").value).toBe("4294967296");
    expect(buttonIn("Meld", "Save").disabled).toBe(false);
    // The other rows and the status line are untouched.
    expect(pillOf("Pack").textContent).toBe("Healthy");
    expect(statusLine()).toBe(null);
    expect(fake.callsOf(LOAD)).toHaveLength(1);
    // An edit clears the row's own error line; the last error still shows, once.
    fireEvent.click(buttonIn("Meld", "7d"));
    expect(errorsOf("Meld")).toEqual([refusal]);
  });

  it("keeps the confirmation through the reloads that follow, for 3,000 ms or until the next action", async () => {
    await open();
    fireEvent.click(buttonIn("Pack", "Save"));
    await fake.answer("set_memory_schedule");
    // The save's own load and the one its event sets off.
    fake.emit("memory-schedule-updated", { op: "pack", pierPath: HOME.pierPath, success: true });
    while (fake.pending(LOAD).length) await fake.answer(LOAD, [stored("pack")]);
    expect(statusLine()).toBe("Pack schedule saved.");
    advance(2999);
    expect(statusLine()).toBe("Pack schedule saved.");
    advance(1);
    expect(statusLine()).toBe(null);

    fireEvent.click(buttonIn("Meld", "Save"));
    await fake.answer("set_memory_schedule");
    await fake.answer(LOAD, [stored("pack"), stored("meld")]);
    expect(statusLine()).toBe("Meld schedule saved.");
    fireEvent.click(buttonIn("Roll", "1d"));
    expect(statusLine()).toBe(null);
  });
});

describe("clearing", () => {
  it("clears one row by pier and op, confirms and reloads; a refusal stands under the row", async () => {
    await open(HOME, [stored("pack"), stored("chop")]);
    fireEvent.click(buttonIn("Chop", "Clear"));
    expect(isBusy(buttonIn("Chop", "Removing..."))).toBe(true);
    expect(isBusy(buttonIn("Chop", "Update"))).toBe(true);
    expect(fake.next("clear_memory_schedule").args).toEqual({ pierPath: HOME.pierPath, op: "chop" });
    await fake.answer("clear_memory_schedule");
    expect(statusLine()).toBe("Chop schedule removed.");
    await fake.answer(LOAD, [stored("pack")]);
    expect(pillOf("Chop").textContent).toBe("Not set");

    fireEvent.click(buttonIn("Pack", "Clear"));
    await fake.fail("clear_memory_schedule", "No schedule found for /piers/sampel-palnet / pack");
    expect(errorsOf("Pack")).toEqual(["No schedule found for /piers/sampel-palnet / pack"]);
    expect(pillOf("Pack").textContent).toBe("Error");
    expect(buttonIn("Pack", "Clear").disabled).toBe(false);
  });

  it("clears all of the ship's schedules, or shows why not in the status line", async () => {
    await open(HOME, [stored("pack")]);
    const clearAll = () => screen.getByRole("button", { name: "Clear all" }) as HTMLButtonElement;
    fireEvent.click(clearAll());
    expect(statusLine()).toBe("Loading schedules...");
    expect(isBusy(clearAll())).toBe(true);
    expect(fake.next("clear_all_memory_schedules_for_ship").args).toEqual({ pierPath: HOME.pierPath });
    await fake.fail("clear_all_memory_schedules_for_ship", "No schedules found for /piers/sampel-palnet");
    expect(statusLine()).toBe("No schedules found for /piers/sampel-palnet");
    expect(clearAll().disabled).toBe(false);

    fireEvent.click(clearAll());
    await fake.answer("clear_all_memory_schedules_for_ship");
    await fake.answer(LOAD, []);
    expect(statusLine()).toBe("All schedules removed for this server.");
    advance(3000);
    expect(statusLine()).toBe("No schedules set for this server.");
    expect(clearAll().disabled).toBe(true);
  });
});

describe("layout", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("shows cards below 1,100 px and the table from 1,100 px, following the box's width", async () => {
    let width = 1099;
    let resized: () => void = () => {};
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(callback: () => void) {
          resized = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => ({ width }) as DOMRect);
    await open(HOME, [stored("pack")]);
    expect(screen.queryByRole("table")).toBeNull();
    expect(screen.getAllByRole("group")).toHaveLength(4);

    width = 1100;
    act(() => resized());
    const table = screen.getByRole("table");
    expect(within(table).getAllByRole("columnheader").map((h) => h.textContent)).toEqual([
      "Operation", "Every N days", "Start time", "Enabled", "Last run", "Next run", "Status", "Actions",
    ]);
    const pack = within(table).getByRole("row", { name: "Pack" });
    expect(within(pack).getByText("Saved")).toBeTruthy();
    expect(within(pack).getByRole("button", { name: "Update" })).toBeTruthy();
  });
});
