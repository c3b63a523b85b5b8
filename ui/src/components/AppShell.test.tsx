import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ship } from "../test/ships";
import { stubs } from "../test/stubs";
import { isBusy } from "../test/keys";
import { advance, advanceAsync } from "../test/timers";
import { SETTLE_MS } from "../lib/secondClick";
import { AppShell, REFRESH_EVENTS } from "./AppShell";
import type { ServerInfoViewProps } from "./ServerInfoView";
import type { CheckResult } from "./UpdateChecker";

// The frame's own contract with the views it hosts, independent of how those views look: the
// doubles hand their props to the test.
const hosted = vi.hoisted(() => ({
  serverInfo: null as null | ServerInfoViewProps,
  completeBoot: null as null | (() => void),
  check: { current: async (): Promise<unknown> => ({ status: "none" }) },
}));

vi.mock("./ServerInfoView", () => ({
  ServerInfoView: (props: ServerInfoViewProps) => {
    hosted.serverInfo = props;
    return <p>server information of {props.ships.length}</p>;
  },
}));
vi.mock("./BootWizard", () => ({
  BootWizard: ({ onComplete }: { onComplete: () => void }) => {
    hosted.completeBoot = onComplete;
    return <p>boot wizard</p>;
  },
}));
vi.mock("./UpdateChecker", () => ({
  checkForUpdate: () => hosted.check.current(),
}));

const A = ship({ pierPath: "/piers/sampel-palnet", name: "~sampel-palnet", nickname: "Home", status: "running" });
const B = ship({ pierPath: "/piers/zod", name: "~zod", status: "stopped", loomSize: "31" });

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  fake.respond("plugin:app|version", "0.1.6");
  hosted.serverInfo = null;
  hosted.completeBoot = null;
  hosted.check.current = async () => ({ status: "none" });
});

async function open(ships = [A, B]) {
  const view = render(<AppShell />);
  await fake.answer("get_running_ships", ships);
  return view;
}

const card = (name: string) => screen.getByRole("article", { name });
const button = (name: string | RegExp, inside: HTMLElement = document.body) =>
  within(inside).getByRole("button", { name });
const refreshes = () => fake.callsOf("get_running_ships").length;
// Answers every waiting refresh with the list.
async function answerRefreshes(ships = [A, B]) {
  while (fake.pending("get_running_ships").length) await fake.answer("get_running_ships", ships);
}

describe("ship list refresh", () => {
  it("fetches at mount and every 10,000 ms", async () => {
    await open();
    expect(refreshes()).toBe(1);
    advance(9_999);
    expect(refreshes()).toBe(1);
    advance(1);
    expect(refreshes()).toBe(2);
    advance(20_000);
    expect(refreshes()).toBe(4);
  });

  it("fetches after each of the six ship events, and not after the others", async () => {
    await open();
    for (const [i, name] of REFRESH_EVENTS.entries()) {
      fake.emit(name, { pier_path: A.pierPath });
      expect(refreshes(), name).toBe(2 + i);
    }
    for (const name of ["ship-log", "ship-size-updated", "memory-schedule-updated", "memory-op-done",
                        "runtime-update-done", "download-progress"]) {
      fake.emit(name, { pier_path: A.pierPath, pierPath: A.pierPath, line: "x" });
    }
    expect(refreshes()).toBe(1 + REFRESH_EVENTS.length);
  });

  it("shows the newest list whatever order the answers come in, and keeps it when a fetch fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AppShell />);
    fake.emit("ship-ready", { pier_path: A.pierPath });
    fake.emit("ship-exited", { pier_path: A.pierPath });
    const [first, second, third] = fake.callsOf("get_running_ships");
    await second.resolve([A, B]);
    expect(screen.getByText("2 servers")).toBeTruthy();
    // The answer to an older request comes late: it does not take back the newer list.
    await first.resolve([A]);
    expect(screen.getByText("2 servers")).toBeTruthy();
    await third.resolve([B]);
    expect(screen.getByText("1 server")).toBeTruthy();
    expect(card("~zod")).toBeTruthy();

    advance(10_000);
    await fake.fail("get_running_ships", "state poisoned");
    expect(screen.getByText("1 server")).toBeTruthy();
    expect(errors).toHaveBeenCalledWith("fetchShips failed:", "state poisoned");
  });

  it("drops an answer that comes after the page went away", async () => {
    const errors = vi.spyOn(console, "error");
    const view = render(<AppShell />);
    view.unmount();
    await fake.answer("get_running_ships", [A]);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("subscriptions and timers", () => {
  it("holds the seven event subscriptions while mounted and releases every one on unmount", async () => {
    const view = await open();
    // Besides the frame's seven, each card follows its own pier's size and exit.
    expect(fake.liveSubscriptions() - fake.liveSubscriptions("ship-size-updated") - 2).toBe(7);
    expect(fake.liveSubscriptions("ship-size-updated")).toBe(2);
    expect(fake.liveSubscriptions("ship-exited")).toBe(1 + 2);
    for (const name of [...REFRESH_EVENTS, "ship-log"])
      if (name !== "ship-exited") expect(fake.liveSubscriptions(name), name).toBe(1);

    // A restart's delayed refresh is pending too when the page goes.
    fireEvent.click(button("Restart", card("~zod")));
    await fake.answer("restart_ship");
    view.unmount();
    expect(fake.liveSubscriptions()).toBe(0);
    const before = refreshes();
    advance(60_000);
    expect(refreshes()).toBe(before);
  });
});

describe("log buffers", () => {
  it("routes ship-log lines by pier_path and drops lines that name no pier", async () => {
    await open();
    fireEvent.click(button(/Terminal/, card("Home")));
    fake.emit("ship-log", { pier_path: A.pierPath, line: "[hollin] Starting" });
    fake.emit("ship-log", { pier_path: B.pierPath, line: "zod line" });
    fake.emit("ship-log", { line: "[hollin] urbit binary downloaded and ready." });
    fake.emit("ship-log", { pier_path: "", line: "empty pier" });
    fake.emit("ship-log", { pier_path: A.pierPath, line: "ames: live" });

    const homeLog = within(card("Home")).getByRole("log");
    expect([...homeLog.querySelectorAll(".log-line")].map((e) => e.textContent)).toEqual([
      "[hollin] Starting",
      "ames: live",
    ]);
    fireEvent.click(button(/Terminal/, card("~zod")));
    const zodLog = within(card("~zod")).getByRole("log");
    expect([...zodLog.querySelectorAll(".log-line")].map((e) => e.textContent)).toEqual(["zod line"]);
    // The native side writes the log files; the page never sends lines back.
    expect(fake.callsOf("append_ship_log_line")).toHaveLength(0);
  });

  it("keeps the newest 301 lines of a pier and leaves the other piers alone", async () => {
    await open();
    fake.emit("ship-log", { pier_path: B.pierPath, line: "zod 1" });
    for (let i = 1; i <= 1000; i++) fake.emit("ship-log", { pier_path: A.pierPath, line: `line ${i}` });
    fireEvent.click(button(/Terminal/, card("Home")));
    fireEvent.click(button(/Terminal/, card("~zod")));
    const rows = within(card("Home")).getByRole("log").querySelectorAll(".log-line");
    expect(rows).toHaveLength(301);
    expect(rows[0].textContent).toBe("line 700");
    expect(rows[300].textContent).toBe("line 1000");
    expect(within(card("~zod")).getByRole("log").textContent).toBe("zod 1");
  });

  it("takes a batch of lines at once, routed by pier, and the box keeps the rows of lines that stay", async () => {
    await open();
    fireEvent.click(button(/Terminal/, card("Home")));
    const batch = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => ["ship-log", { pier_path: A.pierPath, line: `line ${from + i}` }] as const);
    fake.emitBatch([
      ...batch(1, 200),
      ["ship-log", { pier_path: B.pierPath, line: "zod 1" }],
      ["ship-log", { line: "no pier" }],
      ["ship-exited", { pier_path: "/elsewhere" }],
      ...batch(201, 200),
    ]);
    const log = within(card("Home")).getByRole("log");
    const rows = () => [...log.querySelectorAll(".log-line")];
    expect(rows().map((r) => r.textContent)).toEqual(batch(100, 301).map(([, p]) => p.line));
    const kept = rows()[250];

    fake.emitBatch(batch(401, 100));
    expect(rows()).toHaveLength(301);
    expect(rows()[0].textContent).toBe("line 200");
    expect(rows()[300].textContent).toBe("line 500");
    expect(rows()[150]).toBe(kept);
    expect(kept.textContent).toBe("line 350");
    fireEvent.click(button(/Terminal/, card("~zod")));
    expect(within(card("~zod")).getByRole("log").textContent).toBe("zod 1");
  });

  it("starts empty: a new page has no lines", async () => {
    await open();
    fireEvent.click(button(/Terminal/, card("Home")));
    expect(within(card("Home")).getByRole("log").querySelectorAll(".log-line")).toHaveLength(0);
  });
});

describe("ship actions", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });

  it("stop: a failure is shown beside the button, and the list is fetched either way", async () => {
    await open();
    fireEvent.click(button("Stop", card("Home")));
    advance(SETTLE_MS);
    fireEvent.click(button("Click again to stop", card("Home")));
    expect(fake.next("stop_ship_main").args).toEqual({ pierPath: A.pierPath });
    await fake.fail("stop_ship_main", "Failed to inspect process state: No such process (os error 3)");
    expect(within(card("Home")).getByRole("alert").textContent).toBe(
      "Failed to inspect process state: No such process (os error 3)",
    );
    expect(refreshes()).toBe(2);
  });

  it("restart: sends the loom choice, refreshes 5,000 ms after the answer, also when it failed", async () => {
    await open();
    fireEvent.click(button("8 GiB", card("~zod")));
    fireEvent.click(button("Restart", card("~zod")));
    expect(isBusy(button("Starting...", card("~zod")))).toBe(true);
    expect(fake.next("restart_ship").args).toEqual({ pierPath: B.pierPath, loomSize: "33" });
    await fake.fail("restart_ship", "Failed to launch urbit: No such file or directory (os error 2)");
    expect(within(card("~zod")).getByRole("alert").textContent).toBe(
      "Failed to launch urbit: No such file or directory (os error 2)",
    );
    // The button is usable again.
    expect(button("Restart", card("~zod")).hasAttribute("disabled")).toBe(false);
    advance(4_999);
    expect(refreshes()).toBe(1);
    advance(1);
    expect(refreshes()).toBe(2);
  });

  it("restart of a record with loom 31 sends the default; success shows no error", async () => {
    await open();
    fireEvent.click(button("Restart", card("~zod")));
    expect(fake.next("restart_ship").args).toEqual({ pierPath: B.pierPath, loomSize: "none" });
    await fake.answer("restart_ship");
    expect(within(card("~zod")).queryByRole("alert")).toBeNull();
    expect(button("Starting...", card("~zod"))).toBeTruthy();
    // While the ship boots the pressed button stays, busy, until Stop takes its place.
    advance(5_000);
    await fake.answer("get_running_ships", [A, { ...B, status: "booting" }]);
    expect(isBusy(button("Starting...", card("~zod")))).toBe(true);
    fake.emit("ship-ready", { pier_path: B.pierPath });
    await fake.answer("get_running_ships", [A, { ...B, status: "running" }]);
    expect(within(card("~zod")).queryByRole("button", { name: /Start/ })).toBeNull();
    expect(button("Stop", card("~zod"))).toBeTruthy();
  });

  it("delete answers its error to the view that asked; the list is fetched either way", async () => {
    await open();
    fireEvent.click(button("Server Information"));
    let outcome: string | null | undefined;
    void hosted.serverInfo!.onDelete(B.pierPath).then((e) => (outcome = e));
    expect(fake.next("delete_ship").args).toEqual({ pierPath: B.pierPath });
    await fake.fail("delete_ship", "Failed to delete pier: Permission denied (os error 13)");
    expect(outcome).toBe("Failed to delete pier: Permission denied (os error 13)");
    expect(refreshes()).toBe(2);

    void hosted.serverInfo!.onDelete(A.pierPath).then((e) => (outcome = e));
    await fake.answer("delete_ship");
    expect(outcome).toBeNull();
  });

  it("stop and restart through the Server Information view answer their outcome too", async () => {
    await open();
    fireEvent.click(button("Server Information"));
    const outcomes: Array<string | null> = [];
    void hosted.serverInfo!.onStop(A.pierPath).then((e) => outcomes.push(e));
    await fake.answer("stop_ship_main");
    void hosted.serverInfo!.onRestart(B.pierPath, "34").then((e) => outcomes.push(e));
    expect(fake.next("restart_ship").args).toEqual({ pierPath: B.pierPath, loomSize: "34" });
    await fake.fail("restart_ship", "No ship found at that path");
    expect(outcomes).toEqual([null, "No ship found at that path"]);
  });

  it("removing the last ship goes back to the Servers view; deleting it does not", async () => {
    await open([B]);
    fireEvent.click(button("Server Information"));
    void hosted.serverInfo!.onDelete(B.pierPath);
    await fake.answer("delete_ship");
    await fake.answer("get_running_ships", []);
    expect(screen.getByText("server information of 0")).toBeTruthy();

    fake.emit("ship-ready", {});
    await fake.answer("get_running_ships", [B]);
    hosted.serverInfo!.onRemoved(B.pierPath);
    await fake.answer("get_running_ships", []);
    expect(screen.getByText("No servers booted yet")).toBeTruthy();
    expect(button("Servers").getAttribute("aria-pressed")).toBe("true");
  });
});

describe("header and views", () => {
  it("shows version and ship count, and the empty state without ships", async () => {
    await open([]);
    const nav = screen.getByRole("navigation", { name: "Primary views" });
    expect(within(nav).getByText("v0.1.6")).toBeTruthy();
    expect(within(nav).getByText("0 servers")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "No servers booted yet" })).toBeTruthy();
    expect(screen.getByText('Click "Boot New Server" to create your first comet')).toBeTruthy();
  });

  it("shows the empty Servers view before the first list arrives, and no version when it fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.respondError("plugin:app|version", "no version");
    render(<AppShell />);
    await act(async () => {});
    expect(screen.getByText("No servers booted yet")).toBeTruthy();
    expect(screen.queryByText(/^v/)).toBeNull();
    expect(errors).toHaveBeenCalledWith("getVersion failed:", "no version");
  });

  it("switches views; coming back builds the cards afresh", async () => {
    await open();
    fireEvent.click(button(/Terminal/, card("Home")));
    expect(within(card("Home")).getByRole("log")).toBeTruthy();
    fireEvent.click(button("Scheduler"));
    expect(button("Scheduler").getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByRole("article")).toBeNull();
    fireEvent.click(button("Server Information"));
    expect(screen.getByText("server information of 2")).toBeTruthy();
    fireEvent.click(button("Servers"));
    expect(within(card("Home")).queryByRole("log")).toBeNull();
  });

  it("opens the boot modal; ✕, the overlay and the wizard's completion close it", async () => {
    await open();
    const bootModal = () => screen.queryByRole("dialog", { name: "Boot New Server" });
    fireEvent.click(button("+ Boot New Server"));
    fireEvent.click(within(bootModal()!).getByText("boot wizard"));
    expect(bootModal()).not.toBeNull();
    fireEvent.click(button("Close", bootModal()!));
    expect(bootModal()).toBeNull();

    fireEvent.click(button("+ Boot New Server"));
    fireEvent.click(bootModal()!.parentElement!);
    expect(bootModal()).toBeNull();

    fireEvent.click(button("+ Boot New Server"));
    act(() => hosted.completeBoot!());
    expect(bootModal()).toBeNull();
    expect(refreshes()).toBe(2);

    // It takes focus, Escape closes it as ✕ does, and focus is back on the button that opened it.
    fireEvent.click(button("+ Boot New Server"));
    expect(document.activeElement).toBe(bootModal());
    fireEvent.keyDown(button("Close", bootModal()!), { key: "Escape" });
    expect(bootModal()).toBeNull();
    expect(document.activeElement).toBe(button("+ Boot New Server"));
  });
});

describe("update checks", () => {
  const available = (version: string): CheckResult => ({
    status: "available",
    version,
    notes: "",
    install: async () => {},
  });

  it("checks at mount and every 12 hours; an available release shows the banner until Later", async () => {
    let checks = 0;
    hosted.check.current = async () => (++checks === 1 ? { status: "none" } : available("0.2.0"));
    await open();
    expect(checks).toBe(1);
    expect(screen.queryByText("Update available")).toBeNull();
    await advanceAsync(43_200_000);
    expect(checks).toBe(2);
    expect(screen.getByText("Update available")).toBeTruthy();
    expect(screen.getByText("Version 0.2.0 is available")).toBeTruthy();
    fireEvent.click(button("Later"));
    expect(screen.queryByText("Update available")).toBeNull();
  });

  it("the manual check asks running ships for versions, refreshes, then reports", async () => {
    let release!: (r: CheckResult) => void;
    await open();
    hosted.check.current = () => new Promise((r) => (release = r));
    fireEvent.click(button("Check for Updates"));
    expect(isBusy(button("Checking…"))).toBe(true);
    expect(fake.callsOf("conn_get_version").map((c) => c.args)).toEqual([{ pierPath: A.pierPath }]);
    await fake.fail("conn_get_version", "Failed to connect to conn.sock: refused");
    await act(async () => release({ status: "none" }));
    await answerRefreshes();
    expect(stubs.alerts).toEqual(["You're on the latest version."]);
    expect(button("Check for Updates").hasAttribute("disabled")).toBe(false);
  });
});

describe("theme", () => {
  // [stored before start, theme shown, stored after start]
  const starts: Array<[string, Record<string, string>, string, string]> = [
    ["nothing stored", {}, "dark", "dark"],
    ["only the oldest key", { "mardolin-theme": "light" }, "light", "light"],
    ["the older key before the oldest", { "holin-theme": "dark", "mardolin-theme": "light" }, "dark", "dark"],
    ["an empty current value wins over older keys", { "hollin-theme": "", "holin-theme": "light" }, "dark", "dark"],
    ["a value that is no theme", { "hollin-theme": "blue" }, "blue", "blue"],
    ["light", { "hollin-theme": "light" }, "light", "light"],
  ];

  it.each(starts)("start with %s", async (_what, stored, shown, after) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const { container } = await open();
    expect(container.querySelector(".app-shell")!.getAttribute("data-theme")).toBe(shown);
    expect(localStorage.getItem("hollin-theme")).toBe(after);
    // Older keys are only read.
    expect(localStorage.getItem("holin-theme")).toBe(stored["holin-theme"] ?? null);
    expect(localStorage.getItem("mardolin-theme")).toBe(stored["mardolin-theme"] ?? null);
  });

  it("a value that is no theme shows dark, and one toggle stores light; the toggle shows what it does", async () => {
    localStorage.setItem("hollin-theme", "blue");
    const { container } = await open();
    const shell = container.querySelector(".app-shell")!;
    const toggle = button("Switch to light mode");
    expect(toggle.textContent).toBe("☀️");
    expect(toggle.getAttribute("title")).toBe("Switch to light mode");
    fireEvent.click(toggle);
    expect(shell.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("hollin-theme")).toBe("light");
    expect(button("Switch to dark mode").textContent).toBe("🌙");
    fireEvent.click(button("Switch to dark mode"));
    expect(localStorage.getItem("hollin-theme")).toBe("dark");
  });
});
