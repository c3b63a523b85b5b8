import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { focusOnControlIn, pressWithKeys } from "../test/keys";
import { BootWizard, EXIT_LINE, STOPPED_TEXT } from "./BootWizard";

const LINUX = { os: "linux", arch: "x86_64", supported: true };
const COMETS = "/home/u/comets";
const COMET_PIER = "/home/u/comets/my-urbit";
const SHIPS = "/home/u/ships";
const OLD_PIER = "/home/u/old/nec";

let fake: FakeBridge;
let onComplete: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  onComplete = vi.fn<() => void>();
});

async function openWizard(platform: unknown = LINUX) {
  const view = render(<BootWizard onComplete={onComplete} />);
  await fake.answer("get_platform_info", platform);
  return view;
}

const button = (name: string | RegExp, inside: HTMLElement = document.body) =>
  within(inside).getByRole("button", { name });
const click = (name: string | RegExp) => fireEvent.click(button(name));
const heading = () => screen.getByRole("heading").textContent;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const browse = (label: string) => fireEvent.click(button("Browse", field(label).closest(".wizard-field") as HTMLElement));
// Answers the open chooser.
const choose = (answer: unknown) => fake.answer("plugin:dialog|open", answer);
const logLines = () => [...document.querySelectorAll(".log-line")].map((e) => e.textContent);
const errorShown = () => screen.queryByRole("alert")?.textContent ?? null;
const follows = (a: Element, b: Element) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

function typeName(name: string) {
  fireEvent.input(field("Name your comet's folder"), { target: { value: name } });
}

// From the welcome page to the comet flow's download page, with a folder chosen.
async function toCometDownload(name?: string) {
  click("🌑 Boot New Free Comet");
  browse("Where should your server live?");
  await choose(COMETS);
  if (name !== undefined) typeName(name);
  click("Next →");
}

// From the welcome page to the comet flow's boot page, with a runtime picked.
async function toCometBoot(name?: string) {
  await toCometDownload(name);
  click("Browse for existing binary");
  await choose("/opt/urbit");
}

async function toKey(keyFile = "/home/u/keys/~sampel-palnet-1.key", parent = SHIPS) {
  click("🔑 Boot Server from Key File");
  fireEvent.click(field("Key file (.key)"));
  await choose(keyFile);
  browse("Where should the pier be created?");
  await choose(parent);
}

async function toExisting(pier = OLD_PIER) {
  click("📂 Boot Existing Server");
  fireEvent.click(field("Pier folder"));
  await choose(pier);
}

describe("welcome page", () => {
  it.each([
    ["a supported platform", LINUX, "Detected: linux / x86_64", true],
    ["an unsupported one", { os: "plan9", arch: "mips", supported: false }, "Detected: plan9 / mips — unsupported platform", false],
    ["a malformed answer", { os: "linux" }, null, false],
  ])("with %s", async (_what, answer, detected, cometEnabled) => {
    await openWizard(answer);
    expect(heading()).toBe("Welcome to Hollin");
    const line = screen.queryByText(/^Detected:/);
    expect(line?.textContent ?? null).toBe(detected);
    expect((button("🌑 Boot New Free Comet") as HTMLButtonElement).disabled).toBe(!cometEnabled);
    expect((button("🔑 Boot Server from Key File") as HTMLButtonElement).disabled).toBe(false);
    expect((button("📂 Boot Existing Server") as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps the comet flow shut until the platform is known, and when asking fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<BootWizard onComplete={onComplete} />);
    expect((button("🌑 Boot New Free Comet") as HTMLButtonElement).disabled).toBe(true);
    await fake.fail("get_platform_info", "no platform");
    expect((button("🌑 Boot New Free Comet") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText(/^Detected:/)).toBeNull();
    expect(fake.callsOf("get_platform_info")).toHaveLength(1);
  });

  it("shows the comet flow's steps as dots, and none on the other flows", async () => {
    const view = await openWizard();
    const filled = () => document.querySelectorAll(".wizard-dot.filled").length;
    const dots = () => document.querySelectorAll(".wizard-dot").length;
    expect([dots(), filled()]).toEqual([4, 1]);
    click("🌑 Boot New Free Comet");
    expect([dots(), filled()]).toEqual([4, 2]);
    browse("Where should your server live?");
    await choose(COMETS);
    click("Next →");
    expect([dots(), filled()]).toEqual([4, 3]);
    click("Browse for existing binary");
    await choose("/opt/urbit");
    expect([dots(), filled()]).toEqual([4, 4]);

    view.unmount();
    await openWizard();
    click("🔑 Boot Server from Key File");
    expect(dots()).toBe(0);
    click("← Back");
    click("📂 Boot Existing Server");
    expect(dots()).toBe(0);
  });
});

describe("focus on a new page", () => {
  const focused = () => document.activeElement;

  it("goes to the page's first field, else its main button, at every change of page", async () => {
    await openWizard();
    const steps: Array<[string, () => unknown, () => Element]> = [
      ["setup", () => click("🌑 Boot New Free Comet"), () => field("Where should your server live?")],
      ["welcome", () => click("← Back"), () => button("🌑 Boot New Free Comet")],
      ["setup again", () => click("🌑 Boot New Free Comet"), () => field("Where should your server live?")],
      [
        "download",
        async () => {
          browse("Where should your server live?");
          await choose(COMETS);
          click("Next →");
        },
        () => button("Download Runtime"),
      ],
      ["setup from download", () => click("← Back"), () => field("Where should your server live?")],
      ["download again", () => click("Next →"), () => button("Download Runtime")],
      [
        "boot, from a download",
        async () => {
          click("Download Runtime");
          await fake.answer("download_urbit", `${COMETS}/urbit`);
        },
        () => button("Boot Server 🚀"),
      ],
    ];
    for (const [page, go, expected] of steps) {
      await go();
      expect(focused(), page).toBe(expected());
    }
  });

  it.each([
    ["key", "🔑 Boot Server from Key File", "Key file (.key)"],
    ["existing", "📂 Boot Existing Server", "Pier folder"],
  ])("goes to the %s page's first field, and back on the welcome page", async (_page, opener, first) => {
    await openWizard();
    click(opener);
    expect(focused()).toBe(field(first));
    click("← Back");
    expect(focused()).toBe(button("🌑 Boot New Free Comet"));
  });

  it("goes to the welcome page's first button that can be taken when the comet's cannot", async () => {
    await openWizard({ os: "plan9", arch: "mips", supported: false });
    click("📂 Boot Existing Server");
    click("← Back");
    expect(focused()).toBe(button("🔑 Boot Server from Key File"));
  });
});

describe("comet flow", () => {
  it("chooses a folder, downloads the runtime, boots and ends in the ship's web interface", async () => {
    await openWizard();
    click("🌑 Boot New Free Comet");
    expect(heading()).toBe("Set Up Your Free Comet");
    expect(field("Where should your server live?").placeholder).toBe("Choose a directory…");
    expect(field("Name your comet's folder").value).toBe("my-urbit");
    fireEvent.click(field("Where should your server live?"));
    expect(fake.next("plugin:dialog|open").args).toEqual({
      options: { directory: true, title: "Choose where to store your server" },
    });
    await choose(COMETS);
    expect(field("Where should your server live?").value).toBe(COMETS);

    click("Next →");
    expect(heading()).toBe("Downloading Urbit Runtime");
    expect(screen.getByText("Fetching the Urbit runtime for linux/x86_64…")).toBeTruthy();
    click("Download Runtime");
    expect(fake.next("download_urbit").args).toEqual({ destDir: COMETS });
    fake.emit("download-progress", { percent: 42.5, downloaded: 425, total: 1000 });
    expect(screen.getByText("43% downloaded")).toBeTruthy();
    await fake.answer("download_urbit", `${COMETS}/urbit`);

    expect(heading()).toBe("Boot Your Server");
    expect(screen.getByText(/^Ready to boot/).textContent).toBe("Ready to boot my-urbit.");
    expect(screen.getByRole("log")).toBeTruthy(); // empty, and there all the same
    click("8 GiB");
    click("Boot Server 🚀");
    expect(fake.next("boot_comet").args).toEqual({
      binaryPath: `${COMETS}/urbit`,
      pierDir: COMETS,
      cometName: "my-urbit",
      loomSize: "33",
    });
    // A boot's first lines may come before its answer.
    fake.emit("ship-log", { pier_path: COMET_PIER, line: "~ mining a comet" });
    await fake.answer("boot_comet", null);
    expect(screen.getByText("⏳ Booting… this can take a few minutes.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Boot Server 🚀" })).toBeNull();
  });

  it("shows the web address, then the access code, and opens the ship", async () => {
    await openWizard();
    await toCometBoot();
    click("Boot Server 🚀");
    await fake.answer("boot_comet", null);
    fake.emit("ship-log", { pier_path: COMET_PIER, line: "[hollin] Ship URL http://localhost:8080" });
    fake.emit("ship-ready", { pier_path: COMET_PIER, port: 8080, url: "http://localhost:8080" });
    expect(screen.queryByText("⏳ Booting… this can take a few minutes.")).toBeNull();
    expect(screen.getByText("✅ Server is running!")).toBeTruthy();
    expect(screen.getByText("Waiting for access code from dojo…")).toBeTruthy();
    fake.emit("ship-code", { pier_path: COMET_PIER, code: "lidlut-tabwed-pillex-ridrup" });
    const code = screen.getByText("lidlut-tabwed-pillex-ridrup");
    expect(code.tagName).toBe("STRONG");
    expect(code.parentElement!.textContent).toBe("Access code: lidlut-tabwed-pillex-ridrup");
    expect(logLines()).toEqual(["[hollin] Ship URL http://localhost:8080"]);

    click("Open Landscape →");
    expect(fake.next("plugin:opener|open_url").args).toEqual({ url: "http://localhost:8080" });
    expect(onComplete).toHaveBeenCalledTimes(1); // without waiting for the browser
  });

  it("fills the bar from the download's own progress events only", async () => {
    await openWizard();
    click("🌑 Boot New Free Comet");
    browse("Where should your server live?");
    await choose(COMETS);
    click("Next →");
    // Another download (a runtime update) before this one starts moves nothing.
    fake.emit("download-progress", { percent: 77, downloaded: 77, total: 100 });
    click("Download Runtime");
    const bar = () => screen.getByRole("progressbar");
    const shown = () => [screen.getByText(/% downloaded$/).textContent, (bar().firstChild as HTMLElement).style.width];
    expect(shown()).toEqual(["0% downloaded", "0%"]);
    const steps: Array<[Record<string, unknown>, string, string]> = [
      [{ percent: 0, downloaded: 0, total: 0 }, "0% downloaded", "0%"],
      [{ percent: 12.4, downloaded: 124, total: 1000 }, "12% downloaded", "12%"],
      [{ percent: 12.5, downloaded: 125, total: 1000 }, "13% downloaded", "13%"],
      [{ downloaded: 130, total: 1000 }, "13% downloaded", "13%"],
      [{ percent: 49.5, downloaded: 495, total: 1000 }, "50% downloaded", "50%"],
    ];
    for (const [payload, text, width] of steps) {
      fake.emit("download-progress", payload);
      expect(shown()).toEqual([text, width]);
    }
    await fake.fail("download_urbit", "HTTP 503 Service Unavailable");
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(errorShown()).toBe("HTTP 503 Service Unavailable");
    fake.emit("download-progress", { percent: 90, downloaded: 90, total: 100 });

    // A second attempt shows the last percent until its first event, and clears the error.
    click("Download Runtime");
    expect(errorShown()).toBeNull();
    expect(shown()).toEqual(["50% downloaded", "50%"]);
    fake.emit("download-progress", { percent: 100, downloaded: 1000, total: 1000 });
    expect(shown()).toEqual(["100% downloaded", "100%"]);
    await fake.answer("download_urbit", `${COMETS}/urbit`);
    expect(heading()).toBe("Boot Your Server");
  });

  it.each([
    ["my-urbit", true, null],
    ["  my urbit  ", true, null],
    ["", false, "Enter a name for the folder."],
    ["   ", false, "Enter a name for the folder."],
    [".", false, 'Use a single folder name: not "." or "..", and without "/".'],
    [" .. ", false, 'Use a single folder name: not "." or "..", and without "/".'],
    ["a/b", false, 'Use a single folder name: not "." or "..", and without "/".'],
    ["/tmp", false, 'Use a single folder name: not "." or "..", and without "/".'],
  ])("takes the folder name %j: Next %s, hint %j", async (name, next, hint) => {
    await openWizard();
    click("🌑 Boot New Free Comet");
    browse("Where should your server live?");
    await choose(COMETS);
    typeName(name);
    expect((button("Next →") as HTMLButtonElement).disabled).toBe(!next);
    expect(screen.queryByText(/^(Enter a name|Use a single folder name)/)?.textContent ?? null).toBe(hint);
  });

  it("needs a folder before Next, and keeps what was entered across the pages", async () => {
    await openWizard();
    click("🌑 Boot New Free Comet");
    expect((button("Next →") as HTMLButtonElement).disabled).toBe(true);
    browse("Where should your server live?");
    await choose(null); // cancelled
    expect(field("Where should your server live?").value).toBe("");
    browse("Where should your server live?");
    await choose(COMETS);
    typeName(" blanks ");
    click("Next →");
    click("← Back");
    expect(field("Name your comet's folder").value).toBe(" blanks ");
    click("← Back");
    expect(heading()).toBe("Welcome to Hollin");
    click("🌑 Boot New Free Comet");
    expect(field("Where should your server live?").value).toBe(COMETS);
  });

  it("takes a picked runtime program and sends the folder name with its blanks", async () => {
    await openWizard();
    click("🌑 Boot New Free Comet");
    browse("Where should your server live?");
    await choose(COMETS);
    typeName(" my urbit ");
    click("Next →");
    click("Browse for existing binary");
    expect(fake.next("plugin:dialog|open").args).toEqual({
      options: { title: "Select Urbit binary", filters: [{ name: "urbit", extensions: ["*"] }] },
    });
    await choose(["/opt/a", "/opt/b"]); // no single path: nothing changes
    expect(heading()).toBe("Downloading Urbit Runtime");
    click("Browse for existing binary");
    await choose("/opt/urbit");
    expect(heading()).toBe("Boot Your Server");
    click("Boot Server 🚀");
    expect(fake.next("boot_comet").args).toEqual({
      binaryPath: "/opt/urbit",
      pierDir: COMETS,
      cometName: " my urbit ",
      loomSize: "none",
    });
    fake.emit("ship-log", { pier_path: `${COMETS}/ my urbit `, line: "mine" });
    fake.emit("ship-log", { pier_path: `${COMETS}/my urbit`, line: "not mine" });
    expect(logLines()).toEqual(["mine"]);
  });

  it("brings the form back with the error after a failed boot, and clears it on the next try", async () => {
    await openWizard();
    await toCometBoot();
    click("Boot Server 🚀");
    expect(screen.queryByRole("group", { name: "Loom size" })).toBeNull();
    await fake.fail("boot_comet", `${COMET_PIER} is already running`);
    expect(errorShown()).toBe(`${COMET_PIER} is already running`);
    expect(follows(screen.getByRole("group", { name: "Loom size" }), screen.getByRole("alert"))).toBe(true);
    click("Boot Server 🚀");
    expect(errorShown()).toBeNull();
    expect(screen.getByText("⏳ Booting… this can take a few minutes.")).toBeTruthy();
  });


  it("keeps the newest 301 lines of its log", async () => {
    await openWizard();
    await toCometBoot();
    for (let i = 1; i <= 305; i++) fake.emit("ship-log", { pier_path: COMET_PIER, line: `line ${i}` });
    const lines = logLines();
    expect(lines).toHaveLength(301);
    expect([lines[0], lines[300]]).toEqual(["line 5", "line 305"]);
  });
});

describe("loom picker", () => {
  it("offers the five sizes with their hints and sends the flow's own choice", async () => {
    await openWizard();
    await toExisting();
    const group = screen.getByRole("group", { name: "Loom size" });
    const buttons = within(group).getAllByRole("button");
    expect(buttons.map((b) => [b.textContent, b.title, b.getAttribute("aria-pressed")])).toEqual([
      ["2 GiB (default)", "Boot with Urbit's default 2 GiB loom", "true"],
      ["1 GiB", "Boot with --loom 30", "false"],
      ["4 GiB", "Boot with --loom 32", "false"],
      ["8 GiB", "Boot with --loom 33", "false"],
      ["16 GiB", "Boot with --loom 34", "false"],
    ]);
    click("16 GiB");
    expect(button("16 GiB").getAttribute("aria-pressed")).toBe("true");
    expect(button("2 GiB (default)").getAttribute("aria-pressed")).toBe("false");
    click("← Back");
    click("🔑 Boot Server from Key File");
    expect(button("2 GiB (default)").getAttribute("aria-pressed")).toBe("true"); // each flow its own
    click("← Back");
    click("📂 Boot Existing Server");
    click("Boot Server 🖥️");
    expect(fake.next("boot_existing").args).toEqual({ pierPath: OLD_PIER, loomSize: "34" });
  });
});

describe("key flow", () => {
  it("shows the ship name the boot will use and the exact pier path", async () => {
    await openWizard();
    click("🔑 Boot Server from Key File");
    expect(heading()).toBe("Boot from Key File");
    expect((button("Boot Server 🖥️") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(field("Key file (.key)"));
    expect(fake.next("plugin:dialog|open").args).toEqual({
      options: { title: "Select your .key file", filters: [{ name: "Key file", extensions: ["key"] }] },
    });
    await choose("/home/u/keys/~sampel-palnet-1.key");
    expect(screen.getByText(/^Server name detected:/).textContent).toBe("Server name detected: ~sampel-palnet");
    expect(screen.queryByText(/^Pier will be created at:/)).toBeNull();
    expect((button("Boot Server 🖥️") as HTMLButtonElement).disabled).toBe(true);

    browse("Where should the pier be created?");
    expect(fake.next("plugin:dialog|open").args).toEqual({
      options: { directory: true, title: "Choose where to store the new pier" },
    });
    await choose("/");
    const preview = screen.getByText(/^Pier will be created at:/);
    expect(preview.textContent).toBe("Pier will be created at: /sampel-palnet");
    expect(within(preview).getByText("/sampel-palnet").tagName).toBe("CODE");
    expect((button("Boot Server 🖥️") as HTMLButtonElement).disabled).toBe(false);
  });

  it("boots, follows its own pier's lines (the runtime download's too) and opens the ship", async () => {
    await openWizard();
    await toKey();
    expect(screen.queryByRole("log")).toBeNull();
    click("4 GiB");
    click("Boot Server 🖥️");
    expect(fake.next("boot_key").args).toEqual({
      keyFilePath: "/home/u/keys/~sampel-palnet-1.key",
      pierDir: SHIPS,
      loomSize: "32",
    });
    expect(screen.queryByRole("button", { name: "← Back" })).toBeNull();
    expect(screen.getByText("⏳ Booting… this can take a few minutes.")).toBeTruthy();
    const pier = `${SHIPS}/sampel-palnet`;
    fake.emit("ship-log", { pier_path: pier, line: `[hollin] urbit binary not found in ${SHIPS}, downloading for linux/x86_64…` });
    fake.emit("ship-log", { pier_path: pier, line: "[hollin] urbit binary downloaded and ready." });
    fake.emit("ship-log", { line: "a line of no ship" });
    fake.emit("ship-log", { pier_path: `${SHIPS}2/sampel-palnet`, line: "a neighbour's line" });
    await fake.answer("boot_key", null);
    expect(logLines()).toEqual([
      `[hollin] urbit binary not found in ${SHIPS}, downloading for linux/x86_64…`,
      "[hollin] urbit binary downloaded and ready.",
    ]);
    fake.emit("ship-ready", { pier_path: pier, port: 8081, url: "http://localhost:8081" });
    fake.emit("ship-code", { pier_path: pier, code: "sampel-code" });
    expect(screen.getByText("sampel-code")).toBeTruthy();
    click("Open Landscape →");
    expect(fake.next("plugin:opener|open_url").args).toEqual({ url: "http://localhost:8081" });
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it("keeps a cancelled key file choice and an earlier one", async () => {
    await openWizard();
    await toKey("/home/u/keys/zod.key");
    fireEvent.click(field("Key file (.key)"));
    await choose(null);
    expect(field("Key file (.key)").value).toBe("/home/u/keys/zod.key");
    expect(screen.getByText(/^Server name detected:/).textContent).toBe("Server name detected: ~zod");
  });
});

describe("existing-pier flow", () => {
  it("boots the folder as chosen and shows its log once it has lines", async () => {
    await openWizard();
    click("📂 Boot Existing Server");
    expect(heading()).toBe("Boot Existing Server");
    expect((button("Boot Server 🖥️") as HTMLButtonElement).disabled).toBe(true);
    browse("Pier folder");
    expect(fake.next("plugin:dialog|open").args).toEqual({
      options: { directory: true, title: "Select your existing Urbit pier folder" },
    });
    await choose(OLD_PIER);
    click("Boot Server 🖥️");
    expect(fake.next("boot_existing").args).toEqual({ pierPath: OLD_PIER, loomSize: "none" });
    expect(screen.queryByRole("log")).toBeNull();
    fake.emit("ship-log", { pier_path: OLD_PIER, line: "[stderr] loom: mapped 2048MB" });
    expect(logLines()).toEqual(["[stderr] loom: mapped 2048MB"]);
    fake.emit("ship-ready", { pier_path: OLD_PIER, port: 8082, url: "http://localhost:8082" });
    expect(screen.getByText("✅ Server is running!")).toBeTruthy();
  });
});

// Each row views one flow, set up with the other two, and sends one event.
describe("event routing", () => {
  // Comet folder, key flow (parent and detected name) and existing pier all chosen, ending on the
  // page of `flow`.
  async function setUpAll(flow: "comet" | "key" | "existing") {
    await openWizard();
    if (flow !== "key") {
      await toKey("/home/u/keys/~zod.key");
      click("← Back");
    }
    if (flow !== "existing") {
      await toExisting();
      click("← Back");
    }
    if (flow === "key") await toKey("/home/u/keys/~zod.key");
    if (flow === "existing") await toExisting();
    if (flow === "comet") await toCometBoot();
  }
  const shown = () => ({
    lines: logLines(),
    running: screen.queryByText("✅ Server is running!") !== null,
    code: screen.queryByText(/^Access code:/)?.textContent ?? null,
  });
  const none = { lines: [], running: false, code: null };

  it.each([
    ["comet", "ship-log", { pier_path: COMET_PIER, line: "mine" }, { ...none, lines: ["mine"] }],
    ["comet", "ship-log", { pier_path: "/home/u/ships/bus", line: "other" }, none],
    ["comet", "ship-log", { line: "no pier" }, none],
    ["comet", "ship-log", { pier_path: "/home/u/comets/my-urbit2", line: "near" }, none],
    ["comet", "ship-ready", { pier_path: COMET_PIER, port: 1, url: "http://localhost:1" }, { ...none, running: true }],
    ["comet", "ship-ready", { pier_path: "/home/u/ships/bus", port: 1, url: "http://localhost:1" }, none],
    ["comet", "ship-exited", { pier_path: "/home/u/ships/bus" }, none],
    ["key", "ship-log", { pier_path: "/home/u/ships/zod", line: "key line" }, { ...none, lines: ["key line"] }],
    ["key", "ship-log", { pier_path: "/home/u/ships2/zod", line: "prefix only" }, none],
    ["key", "ship-log", { pier_path: "/home/u/ships", line: "the parent" }, none],
    ["key", "ship-log", { pier_path: COMET_PIER, line: "comet's" }, none],
    ["key", "ship-ready", { pier_path: "/home/u/ships/bus", port: 1, url: "http://localhost:1" }, none],
    ["existing", "ship-log", { pier_path: OLD_PIER, line: "old line" }, { ...none, lines: ["old line"] }],
    ["existing", "ship-log", { pier_path: `${OLD_PIER}/`, line: "slash" }, none],
    ["existing", "ship-log", { pier_path: "/home/u/ships/zod", line: "key's" }, none],
    ["existing", "ship-ready", { pier_path: "/home/u/ships/bus", port: 1, url: "http://localhost:1" }, none],
  ] as const)("%s flow, %s %j", async (flow, event, payload, expected) => {
    await setUpAll(flow);
    fake.emit(event, payload);
    expect(shown()).toEqual(expected);
  });

  it("shows another ship's access code nowhere, and its own once it runs", async () => {
    await setUpAll("comet");
    fake.emit("ship-ready", { pier_path: COMET_PIER, port: 1, url: "http://localhost:1" });
    fake.emit("ship-code", { pier_path: "/home/u/ships/bus", code: "bus-code" });
    expect(shown().code).toBeNull();
    fake.emit("ship-code", { pier_path: COMET_PIER, code: "own-code" });
    expect(shown().code).toBe("Access code: own-code");
  });
});

// The boot services' and the download's error texts, each where its page shows errors.
// The three flows, each from the welcome page to its boot button, with the pier its events name.
const FLOWS = [
  ["comet", toCometBoot, "boot_comet", "Boot Server 🚀", COMET_PIER],
  ["key", () => toKey(), "boot_key", "Boot Server 🖥️", `${SHIPS}/sampel-palnet`],
  ["existing", () => toExisting(), "boot_existing", "Boot Server 🖥️", OLD_PIER],
] as const;

describe("a boot whose runtime ends", () => {
  it.each(FLOWS)("%s: before it is up, ends the booting and gives the boot back", async (_, reach, cmd, boot, pier) => {
    await openWizard();
    await reach();
    click(boot);
    await fake.answer(cmd, null);
    fake.emit("ship-log", { pier_path: pier, line: "bail: %meme" });
    fake.emit("ship-exited", { pier_path: "/home/u/ships/bus" });
    expect(screen.getByText("⏳ Booting… this can take a few minutes.")).toBeTruthy();

    fake.emit("ship-exited", { pier_path: pier });
    expect(screen.queryByText("⏳ Booting… this can take a few minutes.")).toBeNull();
    expect(errorShown()).toBe(STOPPED_TEXT);
    expect(logLines()).toEqual(["bail: %meme", EXIT_LINE]);
    expect(follows(screen.getByRole("alert"), screen.getByRole("log"))).toBe(true);
    // Tried again: the stop is no longer shown, and the boot goes as the first did.
    click(boot);
    expect(errorShown()).toBeNull();
    expect(fake.callsOf(cmd)).toHaveLength(2);
    expect(screen.getByText("⏳ Booting… this can take a few minutes.")).toBeTruthy();
  });

  it.each(FLOWS)("%s: even before the boot has answered", async (_, reach, cmd, boot, pier) => {
    await openWizard();
    await reach();
    click(boot);
    fake.emit("ship-exited", { pier_path: pier });
    expect(errorShown()).toBe(STOPPED_TEXT);
    await fake.answer(cmd, null);
    expect(errorShown()).toBe(STOPPED_TEXT);
    expect(button(boot)).toBeTruthy();
  });

  it.each(FLOWS)("%s: once it is up, keeps the success box", async (_, reach, cmd, boot, pier) => {
    await openWizard();
    await reach();
    click(boot);
    await fake.answer(cmd, null);
    fake.emit("ship-ready", { pier_path: pier, port: 8080, url: "http://localhost:8080" });
    fake.emit("ship-exited", { pier_path: pier });
    expect(screen.getByText("✅ Server is running!")).toBeTruthy();
    expect(errorShown()).toBeNull();
  });

  it.each(FLOWS)("%s: a boot that answers an error while its runtime runs shows both", async (_, reach, cmd, boot, pier) => {
    const unsaved = "Could not save the ship list to /home/u/.local/share/hollin/hollin_ships.json: No space left on device (os error 28)";
    await openWizard();
    await reach();
    click(boot);
    await fake.fail(cmd, unsaved);
    fake.emit("ship-ready", { pier_path: pier, port: 8080, url: "http://localhost:8080" });
    expect(errorShown()).toBe(unsaved);
    expect(follows(screen.getByRole("alert"), screen.getByText("✅ Server is running!"))).toBe(true);
  });
});

describe("focus after a boot or download pressed with the keys", () => {
  const press = (name: string) => pressWithKeys(button(name));
  const wizard = () => screen.getByRole("region", { name: "Boot wizard" });

  it.each(FLOWS)("%s: stays on a control of the wizard while it boots, then goes to the success box's button", async (_, reach, cmd, boot, pier) => {
    await openWizard();
    await reach();
    fake.emit("ship-log", { pier_path: pier, line: "booting" });
    press(boot);
    await fake.answer(cmd, null);
    expect(screen.queryByRole("button", { name: boot })).toBeNull();
    expect(focusOnControlIn(wizard())).toBe(true);
    fake.emit("ship-ready", { pier_path: pier, port: 8080, url: "http://localhost:8080" });
    await act(async () => {});
    expect(document.activeElement).toBe(button("Open Landscape →"));
  });

  it.each(FLOWS)("%s: a failed boot gives focus back to its button", async (_, reach, cmd, boot) => {
    await openWizard();
    await reach();
    press(boot);
    await fake.fail(cmd, "Ship is already running");
    expect(document.activeElement).toBe(button(boot));
  });

  it("a failed download gives focus back to Download Runtime", async () => {
    await openWizard();
    await toCometDownload();
    press("Download Runtime");
    await act(async () => {});
    expect(screen.queryByRole("button", { name: "Download Runtime" })).toBeNull();
    await fake.fail("download_urbit", "HTTP 503 from the download server");
    expect(document.activeElement).toBe(button("Download Runtime"));
  });
});

describe("Enter in a field", () => {
  const enter = (label: string) => fireEvent.keyDown(field(label), { key: "Enter" });

  it("takes the setup page's Next once it is enabled", async () => {
    await openWizard();
    click("🌑 Boot New Free Comet");
    enter("Name your comet's folder");
    expect(heading()).toBe("Set Up Your Free Comet");
    browse("Where should your server live?");
    await choose(COMETS);
    typeName("  ");
    enter("Name your comet's folder");
    expect(heading()).toBe("Set Up Your Free Comet");
    typeName("zod");
    fireEvent.keyDown(field("Name your comet's folder"), { key: "Enter", isComposing: true });
    expect(heading()).toBe("Set Up Your Free Comet");
    enter("Name your comet's folder");
    expect(heading()).toBe("Downloading Urbit Runtime");
    click("← Back");
    enter("Where should your server live?");
    expect(heading()).toBe("Downloading Urbit Runtime");
  });

  it.each([
    ["key", () => toKey(), "boot_key", ["Key file (.key)", "Where should the pier be created?"]],
    ["existing", () => toExisting(), "boot_existing", ["Pier folder"]],
  ] as const)("takes the %s page's boot, once", async (_, reach, cmd, labels) => {
    await openWizard();
    await reach();
    for (const label of labels) {
      enter(label);
      expect(fake.callsOf(cmd)).toHaveLength(1);
    }
    expect(screen.getByText("⏳ Booting… this can take a few minutes.")).toBeTruthy();
  });

  it("does nothing where the boot cannot be taken yet", async () => {
    await openWizard();
    click("🔑 Boot Server from Key File");
    fireEvent.click(field("Key file (.key)"));
    await choose("/home/u/keys/zod.key");
    enter("Key file (.key)");
    expect(fake.callsOf("boot_key")).toEqual([]);
  });
});

describe("error texts", () => {
  const pier = `${SHIPS}/sampel-palnet`;
  it.each([
    ["download_urbit", "HTTP 404 Not Found"],
    ["download_urbit", "urbit binary not found in archive"],
    ["download_urbit", "Could not resolve host: example"],
    ["download_urbit", "Permission denied (os error 13)"],
    ["boot_comet", "Invalid loom size: 31"],
    ["boot_comet", `${COMET_PIER} is already running`],
    ["boot_comet", "Failed to launch urbit: No such file or directory (os error 2)"],
    ["boot_comet", "The comet's folder name is empty"],
    ["boot_key", "Key file not found at /home/u/keys/~sampel-palnet-1.key"],
    ["boot_key", `Pier directory not found at ${SHIPS}`],
    ["boot_key", "Failed to read key file: Permission denied (os error 13)"],
    ["boot_key", "Key file is empty"],
    ["boot_key", "Could not determine ship name from key filename"],
    ["boot_key", `Pier already exists at ${pier}. Use 'Boot Existing Ship' to resume it.`],
    ["boot_key", `${pier} is already running`],
    ["boot_key", "Failed to download urbit binary: HTTP 500 Internal Server Error"],
    ["boot_key", "Failed to launch urbit: Permission denied (os error 13)"],
    ["boot_existing", `Pier not found at ${OLD_PIER}`],
    ["boot_existing", "Could not determine ship name from pier path"],
    ["boot_existing", "Could not determine parent directory of pier"],
    ["boot_existing", `${OLD_PIER} is already running`],
    ["boot_existing", "Failed to download urbit binary: HTTP 404 Not Found"],
    ["boot_existing", "Failed to launch urbit: Exec format error (os error 8)"],
  ])("%s: %s", async (cmd, text) => {
    await openWizard();
    if (cmd === "download_urbit") {
      click("🌑 Boot New Free Comet");
      browse("Where should your server live?");
      await choose(COMETS);
      click("Next →");
      click("Download Runtime");
      await fake.fail(cmd, text);
      expect(errorShown()).toBe(text);
      expect(follows(screen.getByRole("alert"), button("Download Runtime"))).toBe(true);
      return;
    }
    if (cmd === "boot_comet") {
      await toCometBoot();
      click("Boot Server 🚀");
    } else if (cmd === "boot_key") {
      await toKey();
      click("Boot Server 🖥️");
    } else {
      await toExisting();
      click("Boot Server 🖥️");
    }
    await fake.fail(cmd, text);
    expect(errorShown()).toBe(text);
    expect(follows(screen.getByRole("group", { name: "Loom size" }), screen.getByRole("alert"))).toBe(true);
    expect(screen.getByRole("button", { name: /^Boot Server/ })).toBeTruthy();
  });

  it("is cleared by the welcome page's key and existing buttons and by their way back, not by the comet's pages", async () => {
    await openWizard();
    await toExisting();
    click("Boot Server 🖥️");
    await fake.fail("boot_existing", "Pier not found at x");
    click("← Back");
    click("📂 Boot Existing Server");
    expect(errorShown()).toBeNull();

    click("Boot Server 🖥️");
    await fake.fail("boot_existing", "Pier not found at y");
    click("← Back");
    click("🔑 Boot Server from Key File");
    expect(errorShown()).toBeNull();

    click("← Back");
    click("🌑 Boot New Free Comet");
    browse("Where should your server live?");
    await choose(COMETS);
    click("Next →");
    click("Download Runtime");
    await fake.fail("download_urbit", "HTTP 404 Not Found");
    click("← Back");
    expect(errorShown()).toBeNull(); // the setup page shows none
    click("Next →");
    expect(errorShown()).toBe("HTTP 404 Not Found");
  });
});

describe("lifecycle", () => {
  it("subscribes once, follows changed folders at once, and lets go when closed", async () => {
    const view = await openWizard();
    expect(fake.liveSubscriptions()).toBe(5);
    await toExisting("/home/u/first");
    // An event right after the folder changes lands by the new folder, with no gap.
    fireEvent.click(field("Pier folder"));
    await choose("/home/u/second");
    fake.emit("ship-log", { pier_path: "/home/u/second", line: "second" });
    fake.emit("ship-log", { pier_path: "/home/u/first", line: "first" });
    expect(logLines()).toEqual(["second"]);
    click("← Back");
    await toKey();
    expect(fake.liveSubscriptions()).toBe(5);
    expect(fake.callsOf("get_platform_info")).toHaveLength(1);

    click("Boot Server 🖥️");
    view.unmount();
    expect(fake.liveSubscriptions()).toBe(0);
    // Answers that come after the wizard has gone change nothing and fail nothing.
    await fake.fail("boot_key", "Key file is empty");
  });
});
