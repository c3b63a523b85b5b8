import { fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ship } from "../test/ships";
import { isBusy } from "../test/keys";
import { advance } from "../test/timers";
import { MemoryOpsPanel, OPS } from "./MemoryOpsPanel";

const PIER = "/piers/zod";
const OTHER = "/piers/bus";

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
});

const show = (pierPath = PIER) => render(<MemoryOpsPanel ship={ship({ pierPath, status: "running" })} />);
const opCard = (label: string) => screen.getByRole("group", { name: label });
const runButton = (label: string) => within(opCard(label)).getByRole("button");
const statusLines = () => screen.queryAllByRole("status").map((e) => e.textContent);
// Each op's Run: "busy" while its own run waits, "disabled" while another's does, else "idle".
const opButtons = () =>
  OPS.map((o) => (isBusy(runButton(o.label)) ? "busy" : runButton(o.label).hasAttribute("disabled") ? "disabled" : "idle"));
const dimmed = () => [...OPS.map((o) => o.label), "Update Runtime"].filter((l) => opCard(l).classList.contains("dimmed"));
const marked = () => [...OPS.map((o) => o.label), "Update Runtime"].filter((l) => opCard(l).classList.contains("active"));
const opDone = (payload: Record<string, unknown>) =>
  fake.emit("memory-op-done", { pier_path: PIER, error: null, op: "pack", success: true, ...payload });
const updateDone = (payload: Record<string, unknown>) =>
  fake.emit("runtime-update-done", { pier_path: PIER, error: null, success: true, ...payload });

describe("what the panel shows", () => {
  it("has the heading, the four ops in order with their texts, the note and the runtime card", () => {
    show();
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["Memory Management", "Runtime Update"]);
    expect(OPS.map((o) => opCard(o.label).textContent)).toEqual([
      "PackCompact loom memoryStops & restarts serverRun",
      "MeldDeduplicate loom dataStops & restarts serverRun",
      "RollCompact event logStops & restarts serverRun",
      "ChopTrim old snapshotsRun after roll — stops & restartsRun",
    ]);
    expect(opCard("Update Runtime").textContent).toBe(
      "Update RuntimeDownload and install new urbit runtimeStops & restarts serverRun",
    );
    expect(
      screen.getByText(
        "All ops stop the server, run the binary, then restart automatically in the backend. Check the terminal for progress. Run chop after roll.",
      ),
    ).toBeTruthy();
    expect(statusLines()).toEqual([]);
  });
});

describe("operations", () => {
  it.each(OPS.map((o) => [o.label, o.id, o.command] as const))(
    "Run on %s starts it and shows its outcome for 2,500 ms",
    async (label, id, command) => {
      show();
      fireEvent.click(runButton(label));
      expect(fake.next(command).args).toEqual({ pierPath: PIER });
      expect(statusLines()).toEqual([`⟳ Stopping server and running ${label}…`]);
      expect(runButton(label).textContent).toBe("…");
      expect(opButtons()).toEqual(OPS.map((o) => (o.id === id ? "busy" : "disabled")));
      // Every other card is dimmed, the runtime card too, and cannot be started.
      expect(dimmed()).toEqual([...OPS.filter((o) => o.id !== id).map((o) => o.label), "Update Runtime"]);
      expect(runButton("Update Runtime").hasAttribute("disabled")).toBe(true);

      await fake.answer(command);
      expect(statusLines()).toEqual([`⟳ Stopping server and running ${label}…`]);
      opDone({ op: id });
      expect(statusLines()).toEqual([`✓ ${id} complete - restart requested.`]);
      expect(marked()).toEqual([label]);
      expect(opButtons()).toEqual(["idle", "idle", "idle", "idle"]);
      advance(2_499);
      expect(statusLines()).toHaveLength(1);
      advance(1);
      expect(statusLines()).toEqual([]);
      expect(marked()).toEqual([]);
    },
  );

  // [what, payload of memory-op-done, line shown]
  const failures: Array<[string, Record<string, unknown>, string]> = [
    ["its error", { success: false, error: "click failed: no ship" }, "✗ click failed: no ship"],
    ["no error", { success: false, error: null }, "✗ Operation failed"],
    ["error absent", { success: false, error: undefined }, "✗ Operation failed"],
  ];

  it.each(failures)("a failed job shows %s for 6,000 ms", (_what, payload, line) => {
    show();
    fireEvent.click(runButton("Roll"));
    opDone(payload);
    expect(statusLines()).toEqual([line]);
    advance(5_999);
    expect(statusLines()).toEqual([line]);
    expect(marked()).toEqual(["Roll"]);
    advance(1);
    expect(statusLines()).toEqual([]);
    expect(marked()).toEqual([]);
  });

  it("a command that fails shows its text for 6,000 ms; Run is ignored while one runs", async () => {
    show();
    fireEvent.click(runButton("Chop"));
    fireEvent.click(runButton("Pack"));
    expect(fake.calls.map((c) => c.cmd)).toEqual(["chop_ship"]);
    await fake.fail("chop_ship", `Maintenance already running for ${PIER}`);
    expect(statusLines()).toEqual([`✗ Maintenance already running for ${PIER}`]);
    expect(opButtons()).toEqual(["idle", "idle", "idle", "idle"]);
    advance(6_000);
    expect(statusLines()).toEqual([]);
  });

  it("a scheduled op's outcome shows with no card marked; events of other piers change nothing", () => {
    show();
    fake.emit("memory-op-done", { pier_path: OTHER, error: "x", op: "pack", success: false });
    expect(statusLines()).toEqual([]);
    opDone({ op: "meld" });
    expect(statusLines()).toEqual(["✓ meld complete - restart requested."]);
    expect(marked()).toEqual([]);
    expect(dimmed()).toEqual([]);
  });

  it("a new run cancels the return to idle of the earlier outcome", async () => {
    show();
    fireEvent.click(runButton("Pack"));
    await fake.fail("pack_ship", "Could not fully stop ship before pack; aborting maintenance to avoid locked pier");
    advance(3_000);
    fireEvent.click(runButton("Meld"));
    await fake.answer("meld_ship");
    // The pack error's 6,000 ms are long over: the meld still runs.
    advance(10_000);
    expect(statusLines()).toEqual(["⟳ Stopping server and running Meld…"]);
    expect(opButtons()).toEqual(["disabled", "busy", "disabled", "disabled"]);
    expect(marked()).toEqual(["Meld"]);
  });

  it("a new outcome cancels the return to idle of the earlier one", () => {
    show();
    opDone({ op: "pack" });
    advance(2_000);
    opDone({ op: "meld", success: false, error: "meld failed" });
    advance(500);
    expect(statusLines()).toEqual(["✗ meld failed"]);
    advance(5_499);
    expect(statusLines()).toEqual(["✗ meld failed"]);
    advance(1);
    expect(statusLines()).toEqual([]);
  });
});

describe("runtime update", () => {
  it("runs, keeps the op buttons enabled, and shows the outcome", async () => {
    show();
    fireEvent.click(runButton("Update Runtime"));
    expect(fake.next("runtime_update").args).toEqual({ pierPath: PIER });
    expect(statusLines()).toEqual(["⟳ Stopping server and running runtime update…"]);
    expect(runButton("Update Runtime").textContent).toBe("…");
    expect(isBusy(runButton("Update Runtime"))).toBe(true);
    expect(marked()).toEqual(["Update Runtime"]);
    expect(opButtons()).toEqual(["idle", "idle", "idle", "idle"]);
    await fake.answer("runtime_update");

    // An op started meanwhile is refused natively; both lines stand side by side.
    fireEvent.click(runButton("Pack"));
    await fake.fail("pack_ship", `Maintenance already running for ${PIER}`);
    expect(statusLines()).toEqual([
      `✗ Maintenance already running for ${PIER}`,
      "⟳ Stopping server and running runtime update…",
    ]);

    updateDone({});
    expect(statusLines()).toEqual([`✗ Maintenance already running for ${PIER}`, "✓ Runtime update complete — restarting."]);
    advance(2_500);
    expect(statusLines()).toEqual([`✗ Maintenance already running for ${PIER}`]);
    expect(runButton("Update Runtime").textContent).toBe("Run");
  });

  // [what, how it fails, line shown]
  const failures: Array<[string, (f: FakeBridge) => Promise<void> | void, string]> = [
    ["the command", (f) => f.fail("runtime_update", "No ship found at /piers/zod"), "✗ No ship found at /piers/zod"],
    ["the job with its error", () => updateDone({ success: false, error: "HTTP 404" }), "✗ HTTP 404"],
    ["the job without an error", () => updateDone({ success: false, error: null }), "✗ Runtime update failed"],
  ];

  it.each(failures)("a failure of %s shows for 6,000 ms, then the card is idle", async (_what, fail, line) => {
    show();
    fireEvent.click(runButton("Update Runtime"));
    await fail(fake);
    expect(statusLines()).toEqual([line]);
    expect(runButton("Update Runtime").hasAttribute("disabled")).toBe(false);
    advance(5_999);
    expect(statusLines()).toEqual([line]);
    advance(1);
    expect(statusLines()).toEqual([]);
    expect(runButton("Update Runtime").textContent).toBe("Run");
  });

  it("is ignored while an operation runs, and events of other piers change nothing", () => {
    show();
    fireEvent.click(runButton("Pack"));
    fireEvent.click(runButton("Update Runtime"));
    expect(fake.callsOf("runtime_update")).toHaveLength(0);
    fake.emit("runtime-update-done", { pier_path: OTHER, error: null, success: true });
    expect(statusLines()).toEqual(["⟳ Stopping server and running Pack…"]);
  });
});

describe("lifecycle", () => {
  it("subscribes to both events, renews them with the pier, and releases them when it goes", () => {
    const view = show();
    expect([fake.liveSubscriptions("memory-op-done"), fake.liveSubscriptions("runtime-update-done")]).toEqual([1, 1]);
    view.rerender(<MemoryOpsPanel ship={ship({ pierPath: OTHER })} />);
    expect(fake.liveSubscriptions()).toBe(2);
    opDone({});
    expect(statusLines()).toEqual([]);
    fake.emit("memory-op-done", { pier_path: OTHER, error: null, op: "roll", success: true });
    expect(statusLines()).toEqual(["✓ roll complete - restart requested."]);
    view.unmount();
    expect(fake.liveSubscriptions()).toBe(0);
  });

  it("shown again, it starts idle with every button enabled, and an answer for the old panel is dropped", async () => {
    const first = show();
    fireEvent.click(runButton("Pack"));
    first.unmount();
    show();
    expect(statusLines()).toEqual([]);
    expect(opButtons()).toEqual(["idle", "idle", "idle", "idle"]);
    await fake.fail("pack_ship", "late");
    expect(statusLines()).toEqual([]);
    // The job's outcome still reaches the new panel.
    opDone({ op: "pack" });
    expect(statusLines()).toEqual(["✓ pack complete - restart requested."]);
  });
});
