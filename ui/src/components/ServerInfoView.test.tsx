import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { SETTLE_MS } from "../lib/secondClick";
import type { ShipInfo } from "../lib/shipInfo";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { withFocusFixup } from "../test/focusFixup";
import { focusOnControlIn, isBusy, pressWithKeys } from "../test/keys";
import { ship } from "../test/ships";
import { stubs } from "../test/stubs";
import { advance } from "../test/timers";
import { ServerInfoView } from "./ServerInfoView";

const HOME = ship({
  pierPath: "/piers/sampel-palnet",
  name: "~sampel-palnet",
  nickname: "Home",
  azimuthName: "~sampel-palnet",
  status: "running",
  accessCode: "lidlut-tabwed-pillex-ridrup",
  url: "http://localhost:8080",
  pid: 4242,
  loopbackPort: 12321,
  pierSizeBytes: 1536,
  runtimeVersion: "3.1",
  zuseVersion: "412",
  nextRev: "3.2",
  connPort: "33001",
  loomSize: "33",
});
const ZOD = ship({ pierPath: "/piers/zod", name: "~zod", status: "stopped", loomSize: "31" });
const BUS = ship({ pierPath: "/piers/bus", name: "~bus", status: "booting" });

// The first render of a file warms jsdom up, slowly on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  fake.respond("conn_get_version", null);
  fake.respond("render_sigil", "<svg/>");
});

// The frame's operations, each answering what the test sets (null: the command succeeded).
function frame() {
  return {
    onStop: vi.fn(async (_pier: string): Promise<string | null> => null),
    onRestart: vi.fn(async (_pier: string, _loom: string): Promise<string | null> => null),
    onDelete: vi.fn(async (_pier: string): Promise<string | null> => null),
    onRemoved: vi.fn((_pier: string) => {}),
  };
}

function show(ships: ShipInfo[], ops = frame()) {
  const view = render(<ServerInfoView ships={ships} {...ops} />);
  return { ...view, ops, update: (next: ShipInfo[]) => view.rerender(<ServerInfoView ships={next} {...ops} />) };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const queryButton = (name: string | RegExp) => screen.queryByRole("button", { name });
const heading = () => screen.getByRole("heading", { level: 3 }).textContent;
// The grid's label and value texts.
function fields(): Record<string, string> {
  const cells = [...document.querySelectorAll(".field-grid > *")];
  return Object.fromEntries(cells.map((c) => [c.querySelector("dt")?.textContent, c.querySelector("dd")?.textContent]));
}
// Lets the answers of the frame's operations (plain promises) reach the view.
async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

describe("field grid", () => {
  it("lists the sixteen fields in order, without the access code", () => {
    show([HOME]);
    expect(Object.keys(fields())).toEqual([
      "Nickname", "Name", "Azimuth name", "Ship icon", "Pier path", "URL", "Status", "Binary path", "PID",
      "Loopback port", "Pier size", "Runtime version", "Next Runtime version", "Zuse version", "Conn port", "Loom size",
    ]);
    expect(Object.values(fields())).not.toContain(HOME.accessCode);
  });

  // [what, record, the fields it shows]
  const cases: Array<[string, ShipInfo, Record<string, string>]> = [
    ["a running ship with every field", HOME, {
      "Nickname": "Home", "Name": "~sampel-palnet", "Azimuth name": "~sampel-palnet", "Ship icon": "--",
      "Pier path": "/piers/sampel-palnet", "URL": "http://localhost:8080", "Status": "running",
      "Binary path": "/opt/urbit", "PID": "4242", "Loopback port": "12321", "Pier size": "2 KB",
      "Runtime version": "3.1", "Next Runtime version": "3.2", "Zuse version": "412", "Conn port": "33001",
      "Loom size": "--loom 33",
    }],
    ["a ship with nothing known", { ...ZOD, name: "", binaryPath: null, status: "" }, {
      "Nickname": "--", "Name": "--", "Azimuth name": "--", "Ship icon": "--", "Pier path": "/piers/zod",
      "URL": "--", "Status": "--", "Binary path": "--", "PID": "--", "Loopback port": "--", "Pier size": "--",
      "Runtime version": "--", "Next Runtime version": "--", "Zuse version": "--", "Conn port": "--",
      "Loom size": "2 GiB (default)",
    }],
    ["zeros and an icon", { ...ZOD, pid: 0, pierSizeBytes: 0, shipIcon: "/2B50.svg", loomSize: "none" },
      { "PID": "0", "Pier size": "0 B", "Ship icon": "/2B50.svg", "Loom size": "2 GiB (default)" }],
    ["a megabyte, absent loom", { ...ZOD, pierSizeBytes: 1048576, loomSize: null },
      { "Pier size": "1.0 MB", "Loom size": "2 GiB (default)" }],
    ["an empty loom", { ...ZOD, loomSize: "" }, { "Loom size": "2 GiB (default)" }],
    ["the smallest loom", { ...ZOD, loomSize: "30" }, { "Loom size": "--loom 30" }],
  ];
  it.each(cases)("%s", (_what, record, expected) => {
    show([record]);
    expect(fields()).toMatchObject(expected);
  });
});

describe("choosing a ship", () => {
  it("shows the first ship, switches through the chooser and closes it on a press outside", () => {
    show([HOME, ZOD]);
    expect(heading()).toBe("Home");
    fireEvent.click(button("Home ▼"));
    const list = screen.getByRole("listbox");
    expect(within(list).getAllByRole("option").map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["Home", "true"],
      ["~zod", "false"],
    ]);
    fireEvent.click(within(list).getByRole("option", { name: "~zod" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(heading()).toBe("~zod");
    expect(fields()["Pier path"]).toBe("/piers/zod");

    fireEvent.click(button("~zod ▼"));
    fireEvent.mouseDown(within(screen.getByRole("listbox")).getByRole("option", { name: "Home" }));
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("falls back to the first ship when the chosen one goes, shows the empty state, and fills again", () => {
    const view = show([HOME, ZOD]);
    fireEvent.click(button("Home ▼"));
    fireEvent.click(screen.getByRole("option", { name: "~zod" }));
    view.update([HOME, BUS]);
    expect(heading()).toBe("Home");
    view.update([]);
    expect(screen.getByRole("heading", { name: "No servers available" })).toBeTruthy();
    expect(screen.getByText("Boot a server first, then its runtime information will appear here.")).toBeTruthy();
    expect(queryButton("Open Logs Folder")).toBeNull();
    view.update([BUS, ZOD]);
    expect(heading()).toBe("~bus");
  });

  it("asks a running ship for its versions when it is shown, and not a stopped one", () => {
    show([ZOD, HOME]);
    expect(fake.callsOf("conn_get_version")).toHaveLength(0);
    fireEvent.click(button("~zod ▼"));
    fireEvent.click(screen.getByRole("option", { name: "Home" }));
    expect(fake.callsOf("conn_get_version").map((c) => c.args)).toEqual([{ pierPath: HOME.pierPath }]);
  });
});

describe("ship header", () => {
  it("shows the sigil of the Azimuth name, or the icon, or the glyph", async () => {
    const view = show([HOME]);
    await flush();
    expect(fake.callsOf("render_sigil").map((c) => c.args)).toEqual([
      { patp: "~sampel-palnet", icon: true, size: 72, margin: false },
    ]);
    const sigil = screen.getByRole("img", { name: "~sampel-palnet sigil" }) as HTMLImageElement;
    expect(sigil.src.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);

    view.update([{ ...HOME, shipIcon: "/1F680 rocket.svg" }]);
    expect(screen.getByRole("img", { name: "~sampel-palnet icon" }).getAttribute("src")).toBe("/1F680%20rocket.svg");

    view.update([{ ...ZOD, azimuthName: "  " }]);
    expect(screen.queryByRole("img")).toBeNull();
    expect(screen.getByTitle("Urbit ship").textContent).toBe("🛸");
  });

  it("copies the access code and shows it for 15,000 ms; without a code the button is disabled", () => {
    const view = show([HOME]);
    fireEvent.click(button("🔑 Access Code"));
    expect(stubs.clipboard).toEqual([HOME.accessCode]);
    advance(14_999);
    expect(button(HOME.accessCode!)).toBeTruthy();
    advance(1);
    expect(button("🔑 Access Code")).toBeTruthy();

    view.update([{ ...HOME, accessCode: null }]);
    const none = button("Access code unavailable") as HTMLButtonElement;
    expect(none.disabled).toBe(true);
    expect(none.title).toBe("Access code not available");
    expect((button("Recode") as HTMLButtonElement).disabled).toBe(true);
  });

  it("recodes a running ship: the new code is shown, an error stands under the header", async () => {
    show([HOME]);
    fireEvent.click(button("Recode"));
    const recoding = button("Recoding...") as HTMLButtonElement;
    expect(isBusy(recoding)).toBe(true);
    expect(fake.next("recode").args).toEqual({ pierPath: HOME.pierPath });
    await fake.answer("recode", "new-code-here");
    fireEvent.click(button("🔑 Access Code"));
    expect(stubs.clipboard).toEqual(["new-code-here"]);

    fireEvent.click(button("Recode"));
    await fake.fail("recode", "Failed to connect to conn.sock: Connection refused (os error 111)");
    expect(screen.getByRole("alert").textContent).toBe("Failed to connect to conn.sock: Connection refused (os error 111)");
    expect((button("Recode") as HTMLButtonElement).disabled).toBe(false);
    // A new recode clears the old error.
    fireEvent.click(button("Recode"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("drops a recode answer that comes after another ship was chosen", async () => {
    show([HOME, { ...ZOD, status: "running", accessCode: "zod-code" }]);
    fireEvent.click(button("Recode"));
    fireEvent.click(button("Home ▼"));
    fireEvent.click(screen.getByRole("option", { name: "~zod" }));
    await fake.answer("recode", "home-new-code");
    fireEvent.click(button("🔑 Access Code"));
    expect(stubs.clipboard).toEqual(["zod-code"]);
    expect(button("Recode")).toBeTruthy();
  });

  it("colours the status pill and keeps Remove and Delete enabled for a booting ship without Stop or Restart", () => {
    show([BUS]);
    const pill = screen.getByText("Booting");
    expect([pill.style.color, pill.style.background, pill.style.borderColor]).toEqual([
      "rgb(251, 191, 36)",
      "rgb(31, 22, 3)",
      "rgb(133, 77, 14)",
    ]);
    expect(queryButton("Stop")).toBeNull();
    expect(queryButton("Restart")).toBeNull();
    expect((button("Remove from Hollin") as HTMLButtonElement).disabled).toBe(false);
    expect((button("Delete pier") as HTMLButtonElement).disabled).toBe(false);
    expect(button("Remove from Hollin").title).toBe("Remove from Hollin without deleting the pier");
    expect(button("Delete pier").title).toBe("Delete the pier from disk");
  });

  it("disables Remove and Delete while the ship runs", () => {
    show([HOME]);
    expect((button("Remove from Hollin") as HTMLButtonElement).disabled).toBe(true);
    expect(button("Remove from Hollin").title).toBe("Stop the server before removing");
    expect((button("Delete pier") as HTMLButtonElement).disabled).toBe(true);
    expect(button("Delete pier").title).toBe("Stop the server before deleting");
  });

  it("shows the logs folder error beside its button", async () => {
    show([ZOD]);
    fireEvent.click(button("Open Logs Folder"));
    await fake.fail("open_ship_logs_folder", "No such file or directory (os error 2)");
    expect(screen.getByRole("alert").textContent).toBe("No such file or directory (os error 2)");
    fireEvent.click(button("Open Logs Folder"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("second-click actions", () => {
  // [button, armed label, record, frame operation or command]
  const cases: Array<[string, string, ShipInfo, "onStop" | "onDelete" | "remove_ship"]> = [
    ["Stop", "Click again to stop", HOME, "onStop"],
    ["Remove from Hollin", "Click again to remove", ZOD, "remove_ship"],
    ["Delete pier", "Click again to delete", ZOD, "onDelete"],
  ];

  it.each(cases)("%s arms for 3,000 ms and acts on the second click", async (label, armed, record, action) => {
    const { ops } = show([record]);
    const acted = () => (action === "remove_ship" ? fake.callsOf("remove_ship").length : ops[action].mock.calls.length);
    fireEvent.click(button(label));
    expect(button(armed)).toBeTruthy();
    advance(3000);
    expect(button(label)).toBeTruthy();
    fireEvent.click(button(label));
    expect(acted()).toBe(0);
    advance(2999);
    fireEvent.click(button(armed));
    expect(acted()).toBe(1);
    expect(button(label)).toBeTruthy();
    if (action !== "remove_ship") expect(ops[action]).toHaveBeenCalledWith(record.pierPath);
  });

  it.each(cases)("%s shows its error beside the button", async (label, armed, record, action) => {
    const ops = frame();
    const error = `${label} went wrong`;
    if (action !== "remove_ship") ops[action].mockResolvedValue(error);
    show([record], ops);
    fireEvent.click(button(label));
    advance(SETTLE_MS);
    fireEvent.click(button(armed));
    if (action === "remove_ship") await fake.fail("remove_ship", error);
    else await flush();
    const shown = screen.getByRole("alert");
    expect(shown.textContent).toBe(error);
    expect(shown.parentElement?.contains(button(label))).toBe(true);
    expect(ops.onRemoved).not.toHaveBeenCalled();
  });

  it("tells the frame after a remove succeeded", async () => {
    const { ops } = show([ZOD]);
    fireEvent.click(button("Remove from Hollin"));
    advance(SETTLE_MS);
    fireEvent.click(button("Click again to remove"));
    expect(fake.next("remove_ship").args).toEqual({ pierPath: ZOD.pierPath });
    expect(ops.onRemoved).not.toHaveBeenCalled();
    await fake.answer("remove_ship");
    expect(ops.onRemoved).toHaveBeenCalledWith(ZOD.pierPath);
  });

  it("disarms when another ship is chosen", () => {
    show([ZOD, BUS]);
    fireEvent.click(button("Delete pier"));
    fireEvent.click(button("~zod ▼"));
    fireEvent.click(screen.getByRole("option", { name: "~bus" }));
    fireEvent.click(button("Delete pier"));
    expect(button("Click again to delete")).toBeTruthy();
  });
});

describe("restart", () => {
  it("offers the loom choices, with a stored 31 as the default, and restarts with the choice once", async () => {
    const ops = frame();
    let answer!: (error: string | null) => void;
    ops.onRestart.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    const view = show([ZOD], ops);
    expect(screen.getByRole("heading", { name: "Server Memory Size (Loom)" })).toBeTruthy();
    const choices = ["2 GiB (default)", "1 GiB", "4 GiB", "8 GiB", "16 GiB"].map((l) => button(l));
    expect(choices.map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false", "false", "false", "false"]);
    expect(choices.map((b) => b.title)).toEqual([
      "Restart with Urbit's default 2 GiB loom",
      "Restart with --loom 30",
      "Restart with --loom 32",
      "Restart with --loom 33",
      "Restart with --loom 34",
    ]);
    fireEvent.click(button("8 GiB"));
    fireEvent.click(button("Restart"));
    expect(ops.onRestart).toHaveBeenCalledWith(ZOD.pierPath, "33");
    // A second click while the restart runs does nothing.
    const starting = button("Starting...") as HTMLButtonElement;
    expect(isBusy(starting)).toBe(true);
    fireEvent.click(starting);
    expect(ops.onRestart).toHaveBeenCalledTimes(1);
    answer(null);
    await flush();
    expect(isBusy(button("Starting..."))).toBe(true);
    // It waits while the ship boots, and is done once the ship runs.
    view.update([{ ...ZOD, status: "booting" }]);
    expect(isBusy(button("Starting..."))).toBe(true);
    view.update([{ ...ZOD, status: "running" }]);
    expect(queryButton("Starting...")).toBeNull();
    view.update([ZOD]);
    expect((button("Restart") as HTMLButtonElement).disabled).toBe(false);
  });

  it("ends Starting... when its ship's runtime exits before a refresh shows it running", async () => {
    const ops = frame();
    show([ZOD, HOME], ops);
    fireEvent.click(button("Restart"));
    await flush();
    expect(isBusy(button("Starting..."))).toBe(true);
    fake.emit("ship-exited", { pier_path: HOME.pierPath });
    expect(isBusy(button("Starting..."))).toBe(true);
    fake.emit("ship-exited", { pier_path: ZOD.pierPath });
    expect((button("Restart") as HTMLButtonElement).disabled).toBe(false);
    expect(fake.liveSubscriptions("ship-exited")).toBe(1);
  });

  it("shows a failed restart's error beside the button and lets it be tried again", async () => {
    const ops = frame();
    ops.onRestart.mockResolvedValue("Maintenance already running for /piers/zod");
    show([ZOD], ops);
    fireEvent.click(button("Restart"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Maintenance already running for /piers/zod");
    expect((button("Restart") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("runtime update", () => {
  it("waits for runtime-update-done of its own ship and shows Updated ✓ for 5,000 ms", async () => {
    show([HOME]);
    fireEvent.click(button("Update Runtime"));
    expect(isBusy(button("Updating…"))).toBe(true);
    expect(fake.next("runtime_update").args).toEqual({ pierPath: HOME.pierPath });
    await fake.answer("runtime_update");
    expect(button("Updating…")).toBeTruthy();

    fake.emit("runtime-update-done", { pier_path: ZOD.pierPath, success: true, error: null });
    expect(button("Updating…")).toBeTruthy();
    fake.emit("runtime-update-done", { pier_path: HOME.pierPath, success: true, error: null });
    expect(button("Updated ✓")).toHaveProperty("disabled", false);
    advance(4999);
    expect(button("Updated ✓")).toBeTruthy();
    advance(1);
    expect(button("Update Runtime")).toBeTruthy();
  });

  // [payload error, text shown]
  const failures: Array<[unknown, string]> = [
    ["`next` exited with exit status: 1", "`next` exited with exit status: 1"],
    [null, "Runtime update failed"],
  ];
  it.each(failures)("a failed update (%s) shows its error and can be run again", async (error, text) => {
    show([HOME]);
    fireEvent.click(button("Update Runtime"));
    await fake.answer("runtime_update");
    fake.emit("runtime-update-done", { pier_path: HOME.pierPath, success: false, error });
    expect(screen.getByRole("alert").textContent).toBe(text);
    fireEvent.click(button("Update Runtime"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the command's own error and ends updating", async () => {
    show([HOME]);
    fireEvent.click(button("Update Runtime"));
    await fake.fail("runtime_update", "Maintenance already running for /piers/sampel-palnet");
    expect(screen.getByRole("alert").textContent).toBe("Maintenance already running for /piers/sampel-palnet");
    expect(button("Update Runtime")).toHaveProperty("disabled", false);
  });

  it("forgets the update of the ship left behind and listens for the ship now shown", async () => {
    show([HOME, ZOD]);
    fireEvent.click(button("Update Runtime"));
    expect(fake.liveSubscriptions("runtime-update-done")).toBe(1);
    fireEvent.click(button("Home ▼"));
    fireEvent.click(screen.getByRole("option", { name: "~zod" }));
    expect(button("Update Runtime")).toBeTruthy();
    expect(fake.liveSubscriptions("runtime-update-done")).toBe(1);
    await fake.fail("runtime_update", "Could not fully stop ship before runtime update; aborting");
    expect(screen.queryByRole("alert")).toBeNull();
    fake.emit("runtime-update-done", { pier_path: HOME.pierPath, success: true, error: null });
    expect(button("Update Runtime")).toBeTruthy();
  });

  it("releases its subscription when the view goes", () => {
    const view = show([HOME]);
    view.unmount();
    expect(fake.liveSubscriptions()).toBe(0);
  });
});

describe("focus after a button pressed with the keys goes or waits", () => {
  // As the engine does, focus falls from a control that is disabled.
  withFocusFixup();
  const view = () => screen.getByRole("region", { name: "Server Information" });

  it("Stop gives focus to Restart, and Restart to Stop once the ship runs", async () => {
    const shown = show([HOME]);
    pressWithKeys(button("Stop"));
    advance(SETTLE_MS);
    pressWithKeys(button("Click again to stop"));
    await flush();
    shown.update([{ ...HOME, status: "stopped" }]);
    await flush();
    expect(document.activeElement).toBe(button("Restart"));

    // Restart keeps focus, busy, while the ship boots; the key again changes nothing.
    pressWithKeys(button("Restart"));
    await flush();
    expect(document.activeElement).toBe(button("Starting..."));
    pressWithKeys(button("Starting..."));
    shown.update([{ ...HOME, status: "booting" }]);
    await flush();
    expect(document.activeElement).toBe(button("Starting..."));
    pressWithKeys(button("Starting..."));
    expect(shown.ops.onRestart).toHaveBeenCalledTimes(1);
    shown.update([HOME]);
    await flush();
    expect(document.activeElement).toBe(button("Stop"));
  });

  // [button, its command, what ends the wait, the button once done]
  const waits: Array<[string, string, () => Promise<void>, string]> = [
    ["Recode", "recode", () => fake.answer("recode", "new-code-here"), "Recode"],
    ["Update Runtime", "runtime_update", async () => {
      await fake.answer("runtime_update");
      fake.emit("runtime-update-done", { pier_path: HOME.pierPath, success: true, error: null });
      await flush();
    }, "Updated ✓"],
  ];
  it.each(waits)("%s keeps focus while it waits and ignores the key again, then is itself again", async (name, cmd, done, after) => {
    show([HOME]);
    pressWithKeys(button(name));
    await flush();
    const waiting = document.activeElement as HTMLElement;
    expect(isBusy(waiting)).toBe(true);
    const before = fake.calls.length;
    pressWithKeys(waiting);
    await flush();
    expect(fake.calls.slice(before)).toEqual([]);
    expect(fake.callsOf(cmd)).toHaveLength(1);
    expect(document.activeElement).toBe(waiting);
    await done();
    expect(document.activeElement).toBe(button(after));
  });

  it("a removed ship leaves focus on a control of the view, on the next ship shown", async () => {
    const shown = show([ZOD, HOME]);
    pressWithKeys(button("Remove from Hollin"));
    advance(SETTLE_MS);
    pressWithKeys(button("Click again to remove"));
    await fake.answer("remove_ship");
    // The next ship runs: its Remove is disabled.
    shown.update([HOME]);
    await flush();
    expect(button("Remove from Hollin")).toHaveProperty("disabled", true);
    expect(focusOnControlIn(view())).toBe(true);
  });
});
