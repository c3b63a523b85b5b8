import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { LOOM_CHOICES, type LoomValue } from "../lib/loom";
import type { ShipInfo } from "../lib/shipInfo";
import { ICON_MAP_KEY } from "../lib/iconMap";
import { SETTLE_MS } from "../lib/secondClick";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fixedLog } from "../lib/logFeed";
import { ship } from "../test/ships";
import { dropFocusOfDisabled, withFocusFixup } from "../test/focusFixup";
import { focusOnControlIn, isBusy, pressWithKeys } from "../test/keys";
import { stubs } from "../test/stubs";
import { advance } from "../test/timers";
import { CODE_WAIT_TEXT, ShipCard } from "./ShipCard";

// The schedule editor is a view of its own; here only what the card gives it matters.
const hosted = vi.hoisted(() => ({ schedulerShip: null as null | ShipInfo }));
vi.mock("./MaintenanceScheduler", () => ({
  MaintenanceScheduler: ({ ship }: { ship: ShipInfo }) => {
    hosted.schedulerShip = ship;
    return <p>schedules of {ship.pierPath}</p>;
  },
}));

const PIER = "/piers/sampel-palnet";
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 108 108"><rect width="108" height="108"/></svg>';

let fake: FakeBridge;
let onStop: ReturnType<typeof vi.fn<() => Promise<string | null>>>;
let onRestart: ReturnType<typeof vi.fn<(loom: LoomValue) => Promise<string | null>>>;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  onStop = vi.fn(async () => null);
  onRestart = vi.fn(async () => null);
  hosted.schedulerShip = null;
});

function renderCard(overrides: Partial<ShipInfo> = {}, logs: string[] = []) {
  const make = (o: Partial<ShipInfo>) => ship({ pierPath: PIER, name: "~sampel-palnet", ...o });
  const feed = fixedLog(logs);
  const view = render(<ShipCard ship={make(overrides)} logs={feed} onStop={onStop} onRestart={onRestart} />);
  return {
    ...view,
    update(next: Partial<ShipInfo>) {
      view.rerender(<ShipCard ship={make(next)} logs={feed} onStop={onStop} onRestart={onRestart} />);
    },
  };
}

const button = (name: string | RegExp, inside: HTMLElement = document.body) =>
  within(inside).getByRole("button", { name });
const queryButton = (name: string | RegExp) => screen.queryByRole("button", { name });
const alerts = () => screen.queryAllByRole("alert").map((e) => e.textContent);
const picture = () => document.querySelector(".ship-picture") as HTMLElement;
const pictureImage = () => picture().querySelector("img");
const iconMap = () => JSON.parse(localStorage.getItem(ICON_MAP_KEY) ?? "null");
const heading = () => screen.getByRole("heading", { level: 3 });
// Lets the promises of answers given outside the fake bridge run out, then renders.
async function settle(fn: () => void = () => {}) {
  await act(async () => {
    fn();
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

describe("name, status and web interface", () => {
  // [record, name shown, second line, status text, status colour, web interface]
  const cases: Array<[string, Partial<ShipInfo>, string, string | null, string, string, string]> = [
    ["nickname over azimuth name", { nickname: " Home ", azimuthName: "~zod", status: "running", url: "http://localhost:8080" },
      "Home", "~zod", "● Running", "rgb(16, 185, 129)", "Open Landscape →"],
    ["running without url", { azimuthName: "~zod", status: "running" }, "~zod", null, "● Running", "rgb(16, 185, 129)", "Not running"],
    ["booting", { status: "booting" }, "~sampel-palnet", null, "⏳ Booting", "rgb(245, 158, 11)", "Waiting for web interface…"],
    ["stopped with url kept", { status: "stopped", url: "http://localhost:8080", nickname: "Home" },
      "Home", null, "○ Stopped", "rgb(107, 114, 128)", "Not running"],
    ["another status", { status: "odd" }, "~sampel-palnet", null, "odd", "rgb(107, 114, 128)", "Not running"],
  ];

  it.each(cases)("%s", (_what, record, name, second, status, colour, web) => {
    fake.respond("render_sigil", SVG);
    renderCard(record);
    const card = screen.getByRole("article", { name });
    expect(within(card).getByRole("heading", { level: 3 }).textContent).toBe(name);
    expect(card.querySelector(".ship-azimuth")?.textContent ?? null).toBe(second);
    const label = within(card).getByText(status);
    expect(label.style.color).toBe(colour);
    expect(within(card).getByText(web)).toBeTruthy();
  });

  it("opens the web interface through the opener", () => {
    fake.respond("plugin:opener|open_url", null);
    renderCard({ status: "running", url: "http://localhost:8081" });
    fireEvent.click(button("Open Landscape →"));
    expect(fake.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "http://localhost:8081" }]);
  });

  it("shows beside the button why the web interface could not be opened, until the next try", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderCard({ status: "running", url: "http://localhost:8081" });
    fireEvent.click(button("Open Landscape →"));
    await fake.fail("plugin:opener|open_url", "No program to open http://localhost:8081 was found (xdg-open)");
    expect(alerts()).toEqual(["No program to open http://localhost:8081 was found (xdg-open)"]);
    expect(button("Open Landscape →").parentElement!.contains(screen.getByRole("alert"))).toBe(true);
    fireEvent.click(button("Open Landscape →"));
    expect(alerts()).toEqual([]);
  });
});

describe("access code", () => {
  // [record, label, hint, enabled]
  const states: Array<[string, Partial<ShipInfo>, string, string, boolean]> = [
    ["running without a code", { status: "running" }, "Get Access Code", "Request the access code from dojo", true],
    ["running without url still asks", { status: "running", url: "" }, "Get Access Code", "Request the access code from dojo", true],
    ["running with a code", { status: "running", accessCode: "lidlut-tabwed" }, "🔑 Access Code", "Click to copy access code", true],
    ["stopped keeping a code", { status: "stopped", accessCode: "lidlut-tabwed" }, "🔑 Access Code", "Click to copy access code", true],
    ["stopped without a code", { status: "stopped" }, "🔑 Access Code", "Access code not yet available", false],
    ["booting", { status: "booting" }, "🔑 Access Code", "Access code not yet available", false],
  ];

  it.each(states)("button while %s", (_what, record, label, hint, enabled) => {
    renderCard(record);
    const b = button(label);
    expect(b.getAttribute("title")).toBe(hint);
    expect(b.hasAttribute("disabled")).toBe(!enabled);
  });

  it("copies the code and shows it for 15,000 ms; a stopped ship's kept code copies too", () => {
    renderCard({ status: "stopped", accessCode: "lidlut-tabwed-pillex-ridrup" });
    fireEvent.click(button("🔑 Access Code"));
    expect(stubs.clipboard).toEqual(["lidlut-tabwed-pillex-ridrup"]);
    expect(button("lidlut-tabwed-pillex-ridrup")).toBeTruthy();
    advance(14_999);
    expect(queryButton("lidlut-tabwed-pillex-ridrup")).not.toBeNull();
    advance(1);
    expect(button("🔑 Access Code")).toBeTruthy();
  });

  it("requests a code: waits for the record to bring it; a failure shows its text and allows a retry", async () => {
    const view = renderCard({ status: "running" });
    fireEvent.click(button("Get Access Code"));
    expect(fake.next("request_access_code").args).toEqual({ pierPath: PIER });
    expect(isBusy(button("Getting..."))).toBe(true);
    await fake.fail("request_access_code", "Loopback dojo port is not available for this ship yet");
    expect(alerts()).toEqual(["Loopback dojo port is not available for this ship yet"]);

    // A new request clears the error; success keeps it waiting until the code comes.
    fireEvent.click(button("Get Access Code"));
    expect(alerts()).toEqual([]);
    await fake.answer("request_access_code");
    expect(button("Getting...")).toBeTruthy();
    view.update({ status: "running", accessCode: "lidlut-tabwed" });
    expect(button("🔑 Access Code").hasAttribute("disabled")).toBe(false);
  });

  it("a ship that stops ends the request; a late failure of it is dropped", async () => {
    const view = renderCard({ status: "running" });
    fireEvent.click(button("Get Access Code"));
    view.update({ status: "stopped" });
    await fake.fail("request_access_code", "Ship must be running to request an access code");
    expect(alerts()).toEqual([]);
    view.update({ status: "running" });
    expect(button("Get Access Code").hasAttribute("disabled")).toBe(false);
  });

  it("gives up a request that brings no code within 60 s, so it can be asked again", async () => {
    renderCard({ status: "running" });
    fireEvent.click(button("Get Access Code"));
    await fake.answer("request_access_code");
    advance(59_999);
    expect(button("Getting...")).toBeTruthy();
    advance(1);
    expect(alerts()).toEqual([CODE_WAIT_TEXT]);
    fireEvent.click(button("Get Access Code"));
    expect(fake.callsOf("request_access_code")).toHaveLength(2);
    expect(alerts()).toEqual([]);
  });
});

describe("nickname", () => {
  it("opens with the record's nickname, saves the text as typed, and closes on success", async () => {
    const view = renderCard({ nickname: "Home" });
    fireEvent.click(button("Edit nickname"));
    const input = screen.getByPlaceholderText("Server nickname") as HTMLInputElement;
    expect(input.value).toBe("Home");
    expect(input.maxLength).toBe(80);
    fireEvent.input(input, { target: { value: "  Work " } });
    fireEvent.click(button("Save"));
    expect(fake.next("set_server_nickname").args).toEqual({ pierPath: PIER, nickname: "  Work " });
    expect(button("Saving...").hasAttribute("disabled")).toBe(true);
    expect(button("Cancel").hasAttribute("disabled")).toBe(true);
    await fake.answer("set_server_nickname");
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
    view.update({ nickname: "Work" });
    expect(heading().textContent).toBe("Work");
  });

  // Save taken from the button itself, which the engine then disables under the focus: the ways a
  // person presses it end in a click on it with focus on it. While it saves, focus given with the
  // pointer falls to the page as the engine lets it; focus given with the keys goes to the field.
  const pressSave: Array<[string, (save: HTMLElement) => void, () => Element]> = [
    ["the pointer", (save) => {
      fireEvent.pointerDown(save);
      fireEvent.mouseDown(save);
      save.focus();
      fireEvent.pointerUp(save);
      fireEvent.mouseUp(save);
      fireEvent.click(save);
    }, () => document.body],
    ["Space after Tab", (save) => {
      save.focus();
      fireEvent.keyDown(save, { key: " ", code: "Space" });
      fireEvent.keyUp(save, { key: " ", code: "Space" });
      fireEvent.click(save);
    }, () => screen.getByPlaceholderText("Server nickname")],
  ];

  it.each(pressSave)("gives focus back to the editor button after Save pressed with %s", async (_how, press, whileSaving) => {
    const stop = dropFocusOfDisabled();
    try {
      const view = renderCard({ nickname: "Home" });
      for (const recordFirst of [false, true]) {
        const nickname = recordFirst ? "Play" : "Work";
        fireEvent.click(button("Edit nickname"));
        fireEvent.input(screen.getByPlaceholderText("Server nickname"), { target: { value: nickname } });
        press(button("Save"));
        await settle();
        // Saving disabled the button under the focus.
        expect(document.activeElement).toBe(whileSaving());
        if (recordFirst) view.update({ nickname });
        await fake.answer("set_server_nickname");
        if (!recordFirst) view.update({ nickname });
        expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
        expect(document.activeElement).toBe(button("Edit nickname"));
        (document.activeElement as HTMLElement).blur();
      }

      // A failed save keeps the editor open, and focus is back on Save.
      fireEvent.click(button("Edit nickname"));
      press(button("Save"));
      await settle();
      await fake.fail("set_server_nickname", "Nickname must be 80 characters or less");
      expect(document.activeElement).toBe(button("Save"));
    } finally {
      stop();
    }
  });

  it("gives focus back to the editor button once a save closes it, whichever of the answer and the record comes first", async () => {
    const view = renderCard({ nickname: "Home" });
    const save = async (nickname: string, recordFirst: boolean) => {
      fireEvent.click(button("Edit nickname"));
      fireEvent.input(screen.getByPlaceholderText("Server nickname"), { target: { value: nickname } });
      fireEvent.click(button("Save"));
      if (recordFirst) view.update({ nickname });
      await fake.answer("set_server_nickname");
      if (!recordFirst) view.update({ nickname });
      expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
      expect(document.activeElement).toBe(button("Edit nickname"));
    };
    await save("Work", false);
    (document.activeElement as HTMLElement).blur();
    await save("Play", true);

    // Focus that the user has taken elsewhere stays there when the record closes the editor.
    fireEvent.click(button("Edit nickname"));
    button("Refresh").focus();
    view.update({ nickname: "Renamed elsewhere" });
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
    expect(document.activeElement).toBe(button("Refresh"));
  });

  it("a failure stays under the name with the editor open; Cancel resets and clears it", async () => {
    renderCard({ nickname: "Home" });
    fireEvent.click(button("Edit nickname"));
    const input = () => screen.getByPlaceholderText("Server nickname") as HTMLInputElement;
    fireEvent.input(input(), { target: { value: "x".repeat(80) } });
    fireEvent.submit(input().form!);
    await fake.fail("set_server_nickname", "Nickname must be 80 characters or less");
    expect(alerts()).toEqual(["Nickname must be 80 characters or less"]);
    expect(input().value).toBe("x".repeat(80));
    expect(button("Save").hasAttribute("disabled")).toBe(false);

    fireEvent.click(button("Cancel"));
    expect(alerts()).toEqual([]);
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
    fireEvent.click(button("Edit nickname"));
    expect(input().value).toBe("Home");
  });

  it("Escape cancels as Cancel does, and focus goes back to the editor button; not while saving", async () => {
    renderCard({ nickname: "Home" });
    fireEvent.click(button("Edit nickname"));
    const input = () => screen.getByPlaceholderText("Server nickname") as HTMLInputElement;
    fireEvent.input(input(), { target: { value: "draft" } });
    expect(fireEvent.keyDown(input(), { key: "Escape" })).toBe(false);
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
    expect(document.activeElement).toBe(button("Edit nickname"));
    expect(fake.callsOf("set_server_nickname")).toEqual([]);
    fireEvent.click(button("Edit nickname"));
    expect(input().value).toBe("Home");

    fireEvent.submit(input().form!);
    fireEvent.keyDown(input(), { key: "Escape" });
    expect(button("Saving...")).toBeTruthy();
    await fake.fail("set_server_nickname", "No server found at that path");
    fireEvent.keyDown(input(), { key: "Escape" });
    expect(alerts()).toEqual([]);
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
  });

  it("puts the caret in the field as the editor opens, so a typed space goes there", () => {
    renderCard({ nickname: "Home" });
    fireEvent.click(button("Edit nickname"));
    expect(document.activeElement).toBe(screen.getByPlaceholderText("Server nickname"));
  });

  it("the editor button closes it again, and a new nickname in the record resets it", () => {
    const view = renderCard({ nickname: "" });
    fireEvent.click(button("Edit nickname"));
    fireEvent.input(screen.getByPlaceholderText("Server nickname"), { target: { value: "draft" } });
    fireEvent.click(button("Edit nickname"));
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
    fireEvent.click(button("Edit nickname"));
    expect((screen.getByPlaceholderText("Server nickname") as HTMLInputElement).value).toBe("");
    view.update({ nickname: "Renamed elsewhere" });
    expect(screen.queryByPlaceholderText("Server nickname")).toBeNull();
  });
});

describe("pier size", () => {
  const sizeLine = () => screen.getByText(/^Pier size /).textContent;

  it.each([
    [null, "Pier size --"],
    [0, "Pier size 0 B"],
    [1536, "Pier size 2 KB"],
    [1048576, "Pier size 1.0 MB"],
  ])("record size %s", (bytes, text) => {
    renderCard({ pierSizeBytes: bytes });
    expect(sizeLine()).toBe(text);
  });

  it("refresh shows its progress and its answer; a failure keeps the size", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderCard({ pierSizeBytes: 1024 });
    fireEvent.click(button("Refresh"));
    expect(fake.next("refresh_ship_size_command").args).toEqual({ pierPath: PIER });
    expect(isBusy(button("Refreshing..."))).toBe(true);
    expect(button("Refreshing...").getAttribute("title")).toBe("Refresh pier size");
    await fake.answer("refresh_ship_size_command", 3 * 1048576);
    expect(sizeLine()).toBe("Pier size 3.0 MB");
    fireEvent.click(button("Refresh"));
    await fake.fail("refresh_ship_size_command", "No such file or directory (os error 2)");
    expect(sizeLine()).toBe("Pier size 3.0 MB");
    expect(button("Refresh").hasAttribute("disabled")).toBe(false);
    expect(alerts()).toEqual([]);
  });

  it("follows ship-size-updated of its pier, renews it with the pier and releases it when it goes", () => {
    const view = renderCard({ pierSizeBytes: null });
    expect(fake.liveSubscriptions("ship-size-updated")).toBe(1);
    fireEvent.click(button("Refresh"));
    fake.emit("ship-size-updated", { pierPath: "/piers/other", pierSizeBytes: 5 });
    expect(sizeLine()).toBe("Pier size --");
    fake.emit("ship-size-updated", { pierPath: PIER, pierSizeBytes: 2048 });
    expect(sizeLine()).toBe("Pier size 2 KB");
    expect(button("Refresh").hasAttribute("disabled")).toBe(false);

    const moved = "/piers/moved";
    view.rerender(<ShipCard ship={ship({ pierPath: moved, pierSizeBytes: 7 })} logs={fixedLog([])} onStop={onStop} onRestart={onRestart} />);
    expect(fake.liveSubscriptions("ship-size-updated")).toBe(1);
    fake.emit("ship-size-updated", { pierPath: PIER, pierSizeBytes: 9999 });
    expect(sizeLine()).toBe("Pier size 7 B");
    fake.emit("ship-size-updated", { pierPath: moved, pierSizeBytes: 4096 });
    expect(sizeLine()).toBe("Pier size 4 KB");
    view.unmount();
    expect(fake.liveSubscriptions()).toBe(0);
  });

  it("a size record change replaces the shown size", () => {
    const view = renderCard({ pierSizeBytes: 10 });
    view.update({ pierSizeBytes: 2048 });
    expect(sizeLine()).toBe("Pier size 2 KB");
  });
});

describe("stop and restart", () => {
  it.each(LOOM_CHOICES.map((c) => [c.label, c.value] as const))("restart with %s", (label, value) => {
    renderCard({ status: "stopped", loomSize: "33" });
    expect(button("8 GiB").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button(label));
    expect(button(label).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button("Restart"));
    expect(onRestart).toHaveBeenCalledWith(value);
  });

  it("offers the five choices with their hints; a stored 31 is the default", () => {
    renderCard({ status: "stopped", loomSize: "31" });
    expect(screen.getByRole("heading", { name: "Server Memory Size (Loom)" })).toBeTruthy();
    expect(LOOM_CHOICES.map((c) => button(c.label).getAttribute("title"))).toEqual([
      "Restart with Urbit's default 2 GiB loom",
      "Restart with --loom 30",
      "Restart with --loom 32",
      "Restart with --loom 33",
      "Restart with --loom 34",
    ]);
    expect(button("2 GiB (default)").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button("Restart"));
    expect(onRestart).toHaveBeenCalledWith("none");
  });

  it("Starting... lasts until the ship runs; a failed restart shows its error and can be retried", async () => {
    let finish!: (error: string | null) => void;
    onRestart.mockImplementation(() => new Promise((r) => (finish = r)));
    const view = renderCard({ status: "stopped" });
    fireEvent.click(button("Restart"));
    expect(isBusy(button("Starting..."))).toBe(true);
    await settle(() => finish("Failed to launch urbit: No such file or directory (os error 2)"));
    expect(alerts()).toEqual(["Failed to launch urbit: No such file or directory (os error 2)"]);
    expect(button("Restart").hasAttribute("disabled")).toBe(false);

    fireEvent.click(button("Restart"));
    expect(alerts()).toEqual([]);
    await settle(() => finish(null));
    expect(button("Starting...")).toBeTruthy();
    view.update({ status: "booting" });
    expect(isBusy(button("Starting..."))).toBe(true);
    expect(queryButton("Stop")).toBeNull();
    view.update({ status: "running" });
    expect(queryButton(/Start|Restart/)).toBeNull();
    expect(button("Stop")).toBeTruthy();
  });

  it("a runtime that ends before it is seen running ends Starting... with its exit", async () => {
    onRestart.mockResolvedValue(null);
    renderCard({ status: "stopped" });
    fireEvent.click(button("Restart"));
    await settle(() => undefined);
    expect(button("Starting...")).toBeTruthy();
    fake.emit("ship-exited", { pier_path: "/piers/other" });
    expect(button("Starting...")).toBeTruthy();
    fake.emit("ship-exited", { pier_path: PIER });
    expect(button("Restart").hasAttribute("disabled")).toBe(false);
  });

  it("stop needs a second click within 3,000 ms", () => {
    renderCard({ status: "running" });
    fireEvent.click(button("Stop"));
    advance(3_000);
    fireEvent.click(button("Stop"));
    expect(onStop).not.toHaveBeenCalled();
    advance(SETTLE_MS);
    fireEvent.click(button("Click again to stop"));
    expect(onStop).toHaveBeenCalledTimes(1);
  });
});

describe("focus after a button pressed with the keys goes or waits", () => {
  // As the engine does, focus falls from a control that is disabled.
  withFocusFixup();
  const press = (name: string, key = "Enter") => pressWithKeys(button(name), key);
  const focused = () => document.activeElement;
  const inCard = () => focusOnControlIn(screen.getByRole("article"));

  it.each(["Enter", " "])("Stop gives focus to Restart, and Restart to Stop once the ship runs (key %j)", async (key) => {
    const view = renderCard({ status: "running" });
    press("Stop", key);
    advance(SETTLE_MS);
    press("Click again to stop", key);
    expect(onStop).toHaveBeenCalledTimes(1);
    view.update({ status: "stopped" });
    await settle();
    expect(focused()).toBe(button("Restart"));

    // Restart waits, busy, with focus, while the ship boots; the same key again at once changes
    // nothing (the loom choice beside it keeps its value). Then Stop takes its place.
    press("Restart", key);
    await settle();
    expect(focused()).toBe(button("Starting..."));
    expect(isBusy(button("Starting..."))).toBe(true);
    press("Starting...", key);
    view.update({ status: "booting" });
    await settle();
    expect(focused()).toBe(button("Starting..."));
    press("Starting...", key);
    expect(onRestart).toHaveBeenCalledTimes(1);
    view.update({ status: "running" });
    await settle();
    expect(focused()).toBe(button("Stop"));
    expect(onStop).toHaveBeenCalledTimes(1);
  });

  it("a failed restart gives focus back to Restart", async () => {
    onRestart.mockResolvedValue("Pier not found at /piers/sampel-palnet");
    renderCard({ status: "stopped" });
    press("Restart");
    await settle();
    expect(focused()).toBe(button("Restart"));
  });

  // [button, record, its command, the answer, the record it brings, the button once done]
  const waits: Array<[string, Partial<ShipInfo>, string, unknown, Partial<ShipInfo> | null, string]> = [
    ["Refresh", { status: "running" }, "refresh_ship_size_command", 2048, null, "Refresh"],
    ["Get Access Code", { status: "running" }, "request_access_code", null, { status: "running", accessCode: "lidlut-tabwed" },
      "🔑 Access Code"],
  ];
  it.each(waits)("%s gives focus to a control of the card while it waits, then takes it back", async (name, record, cmd, answer, next, done) => {
    const view = renderCard(record);
    press(name);
    await settle();
    expect(inCard()).toBe(true);
    await fake.answer(cmd, answer);
    if (next) view.update(next);
    await settle();
    expect(focused()).toBe(button(done));
  });

  it("Reload in the icon picker waits on a control of the picker, then takes focus back", async () => {
    renderCard();
    fireEvent.click(button("Icon"));
    await fake.answer("list_public_svg_icons", ["/2B50.svg"]);
    const dialog = screen.getByRole("dialog", { name: "Choose Server Icon" });
    pressWithKeys(button("Reload", dialog));
    await settle();
    expect(focusOnControlIn(dialog)).toBe(true);
    await fake.answer("list_public_svg_icons", ["/2B50.svg"]);
    expect(document.activeElement).toBe(button("Reload", dialog));
  });

  it("a maintenance run gives focus to a control of the card until its button is back", async () => {
    renderCard({ status: "running" });
    fireEvent.click(button("Memory Ops ▼"));
    const pack = within(screen.getByRole("group", { name: "Pack" }));
    pressWithKeys(pack.getByRole("button", { name: "Run" }));
    await settle();
    expect(inCard()).toBe(true);
    await fake.answer("pack_ship");
    fake.emit("memory-op-done", { pier_path: PIER, success: true, op: "pack", error: null });
    advance(2_500);
    await settle();
    expect(focused()).toBe(pack.getByRole("button", { name: "Run" }));
  });
});

describe("panels", () => {
  it("opens one panel at a time and hosts the log, maintenance and schedules", () => {
    renderCard({ status: "running" }, ["[hollin] hello"]);
    fireEvent.click(button("Terminal ▼"));
    expect(screen.getByRole("log").textContent).toBe("[hollin] hello");
    fireEvent.click(button("Memory Ops ▼"));
    expect(screen.queryByRole("log")).toBeNull();
    expect(button("Terminal ▼")).toBeTruthy();
    expect(screen.getByRole("region", { name: "Memory Management" })).toBeTruthy();
    fireEvent.click(button("Maintenance Scheduler ▼"));
    expect(hosted.schedulerShip?.pierPath).toBe(PIER);
    expect(button("Maintenance Scheduler ▲")).toBeTruthy();
    fireEvent.click(button("Maintenance Scheduler ▲"));
    expect(screen.queryByText(`schedules of ${PIER}`)).toBeNull();
  });
});

describe("picture: custom icon, sigil, glyph", () => {
  it("renders the sigil of the trimmed azimuth name and shows it as a data image", async () => {
    renderCard({ azimuthName: " ~zod " });
    expect(fake.next("render_sigil").args).toEqual({ patp: "~zod", icon: true, size: 108, margin: false });
    expect(picture().textContent).toBe("...");
    expect(picture().getAttribute("title")).toBe(" ~zod ");
    await fake.answer("render_sigil", SVG);
    const img = pictureImage()!;
    expect(img.getAttribute("src")).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(SVG)}`);
    expect([img.getAttribute("width"), img.getAttribute("height")]).toEqual(["45", "45"]);
  });

  it("drops a render answer that comes after the name changed", async () => {
    const view = renderCard({ azimuthName: "~zod" });
    view.update({ azimuthName: "~bus" });
    const [first, second] = fake.callsOf("render_sigil");
    await second.resolve("<svg>bus</svg>");
    await first.resolve("<svg>zod</svg>");
    expect(pictureImage()!.getAttribute("src")).toContain(encodeURIComponent("<svg>bus</svg>"));
  });

  it("without a name, or when the render fails, shows the glyph", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const view = renderCard({ azimuthName: "" });
    expect(fake.callsOf("render_sigil")).toHaveLength(0);
    expect(picture().textContent).toBe("🛸");
    expect(picture().getAttribute("title")).toBe("Urbit ship");
    view.update({ azimuthName: "~zod" });
    await fake.fail("render_sigil", "invalid @p");
    expect(picture().textContent).toBe("🛸");
    expect(errors).toHaveBeenCalledWith("render_sigil failed:", "invalid @p");
  });

  it("shows the record's icon, keeps it in the icon map, and falls back to the sigil when it fails", async () => {
    fake.respond("render_sigil", SVG);
    const view = renderCard({ azimuthName: "~zod", shipIcon: " /1F680 rocket.svg " });
    await settle();
    const img = pictureImage()!;
    expect(img.getAttribute("src")).toBe("/1F680%20rocket.svg");
    expect(img.getAttribute("alt")).toBe("~zod custom icon");
    expect(iconMap()).toEqual({ [PIER]: "/1F680 rocket.svg" });
    fireEvent.error(img);
    expect(pictureImage()!.getAttribute("alt")).toBe("~zod sigil");

    // A record that loses its icon still shows the stored one.
    view.update({ azimuthName: "~zod", shipIcon: "" });
    view.update({ azimuthName: "~zod", shipIcon: "/2B50.svg" });
    view.update({ azimuthName: "~zod", shipIcon: "" });
    expect(pictureImage()!.getAttribute("src")).toBe("/2B50.svg");
  });

  it.each(["javascript:alert(1)", "http://example.com/x.svg", "//example.com/x.svg", "/a:b.svg", "x.svg", "data:image/svg+xml,<svg/>"])(
    "never loads %s as an icon",
    (path) => {
      renderCard({ azimuthName: "", shipIcon: path });
      expect(pictureImage()).toBeNull();
      expect(picture().textContent).toBe("🛸");
    },
  );

  it("an icon of the icon map is shown for a record without one; alt text without a name", () => {
    localStorage.setItem(ICON_MAP_KEY, JSON.stringify({ [PIER]: " /2B50.svg ", other: "/1F680.svg" }));
    renderCard({ shipIcon: "" });
    expect(pictureImage()!.getAttribute("src")).toBe("/2B50.svg");
    expect(pictureImage()!.getAttribute("alt")).toBe("Custom ship icon");
  });
});

describe("icon picker", () => {
  const ICONS = ["/1F680.svg", "/2B50.svg", "/flags/Red.SVG"];
  const picker = () => screen.queryByRole("dialog", { name: "Choose Server Icon" });

  it("loads the list once, shows tiles, and a chosen tile is stored, sent and shown", async () => {
    renderCard({ shipIcon: "/2B50.svg" });
    fireEvent.click(button("Icon"));
    expect(button("Icon").getAttribute("title")).toBe("Choose ship icon");
    expect(within(picker()!).getByText("Loading SVG icons...")).toBeTruthy();
    expect(isBusy(button("Reload", picker()!))).toBe(true);
    await fake.answer("list_public_svg_icons", ICONS);
    const tiles = within(picker()!).getAllByRole("button", { name: /svg$/i });
    expect(tiles.map((t) => [t.textContent, t.getAttribute("title"), t.querySelector("img")!.getAttribute("src")])).toEqual([
      ["1F680.svg", "/1F680.svg", "/1F680.svg"],
      ["2B50.svg", "/2B50.svg", "/2B50.svg"],
      ["Red.SVG", "/flags/Red.SVG", "/flags/Red.SVG"],
    ]);
    expect(tiles.map((t) => t.getAttribute("aria-pressed"))).toEqual(["false", "true", "false"]);

    fireEvent.click(tiles[0]);
    expect(picker()).toBeNull();
    expect(fake.next("set_ship_icon").args).toEqual({ pierPath: PIER, shipIcon: "/1F680.svg" });
    expect(iconMap()).toEqual({ [PIER]: "/1F680.svg" });
    expect(pictureImage()!.getAttribute("src")).toBe("/1F680.svg");

    // Opening again uses the list it has.
    fireEvent.click(button("Icon"));
    expect(fake.callsOf("list_public_svg_icons")).toHaveLength(1);
    expect(button("1F680.svg", picker()!).getAttribute("aria-pressed")).toBe("true");
  });

  it("Use Urbit Sigil removes the choice; without a name the glyph shows; a failed send keeps it", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(ICON_MAP_KEY, JSON.stringify({ [PIER]: "/2B50.svg" }));
    renderCard({ azimuthName: "" });
    fireEvent.click(button("Icon"));
    fireEvent.click(button("Use Urbit Sigil"));
    expect(picker()).toBeNull();
    expect(iconMap()).toEqual({});
    expect(picture().textContent).toBe("🛸");
    await fake.fail("set_ship_icon", "No server found at that path");
    expect(errors).toHaveBeenCalledWith("set_ship_icon failed:", "No server found at that path");
    expect(picture().textContent).toBe("🛸");
    expect(alerts()).toEqual([]);
  });

  it("shows a list failure and the empty list; Reload asks again; the overlay and Close close it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderCard();
    fireEvent.click(button("Icon"));
    await fake.fail("list_public_svg_icons", "Permission denied (os error 13)");
    expect(within(picker()!).getByRole("alert").textContent).toBe("Permission denied (os error 13)");
    expect(within(picker()!).getByText("No SVG icons found in public.")).toBeTruthy();
    fireEvent.click(button("Reload", picker()!));
    expect(within(picker()!).queryByRole("alert")).toBeNull();
    await fake.answer("list_public_svg_icons", []);
    expect(within(picker()!).getByText("No SVG icons found in public.")).toBeTruthy();

    fireEvent.click(within(picker()!).getByText("No SVG icons found in public."));
    expect(picker()).not.toBeNull();
    fireEvent.click(picker()!.parentElement!);
    expect(picker()).toBeNull();
    // An empty list is loaded again on the next opening.
    fireEvent.click(button("Icon"));
    expect(fake.callsOf("list_public_svg_icons")).toHaveLength(3);
    fireEvent.click(button("Close", picker()!));
    expect(picker()).toBeNull();
  });

  it("holds the keyboard while open: focus inside, Escape closes, focus back on Icon", async () => {
    renderCard();
    button("Icon").focus();
    fireEvent.click(button("Icon"));
    await fake.answer("list_public_svg_icons", ICONS);
    expect(document.activeElement).toBe(picker());
    fireEvent.keyDown(button("Reload", picker()!), { key: "Escape" });
    expect(picker()).toBeNull();
    expect(document.activeElement).toBe(button("Icon"));
  });
});
