// The update banner in the frame, with the real checker over the fake bridge.
import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { withFocusFixup } from "../test/focusFixup";
import { focusOnControlIn, isBusy, pressWithKeys } from "../test/keys";
import { stubs } from "../test/stubs";
import { loadStyleSheet, textContrast } from "../test/styles";
import { advanceAsync } from "../test/timers";
import { AppShell, UPDATE_CHECK_MS } from "./AppShell";
import { UpdateBanner } from "./UpdateBanner";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const RELEASE = { rid: 3, version: "0.1.7", body: "Sturdier boots", currentVersion: "0.1.6" };

let fake: FakeBridge;
let consoleErrors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  consoleErrors = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.useFakeTimers();
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue(LINUX_UA);
  fake = installFakeBridge();
  fake.respond("plugin:app|version", "0.1.6");
  fake.respond("get_running_ships", []);
});

const banner = () => screen.queryByRole("status", { name: "Update" });
const bannerButton = (name: string) => within(banner()!).getByRole("button", { name });
const checks = () => fake.callsOf("plugin:updater|check").length;

async function openWithRelease(release: unknown = RELEASE) {
  const view = render(<AppShell />);
  await fake.answer("plugin:updater|check", release);
  return view;
}

describe("update banner", () => {
  it("shows the version with its notes, or the version alone", async () => {
    await openWithRelease();
    expect(within(banner()!).getByText("Version 0.1.7 is available: Sturdier boots")).toBeTruthy();
    expect(screen.getByText("Update available")).toBeTruthy();
    fireEvent.click(bannerButton("Later"));
    expect(banner()).toBeNull();

    await advanceAsync(UPDATE_CHECK_MS);
    await fake.answer("plugin:updater|check", { ...RELEASE, body: "" });
    expect(within(banner()!).getByText("Version 0.1.7 is available")).toBeTruthy();
  });

  it("installs with its progress texts and asks for the restart", async () => {
    await openWithRelease();
    fireEvent.click(bannerButton("Update Now"));
    expect(isBusy(bannerButton("Updating…"))).toBe(true);
    expect(bannerButton("Later").hasAttribute("disabled")).toBe(true);
    expect(within(banner()!).getByText("Preparing update download…")).toBeTruthy();

    const call = fake.next("plugin:updater|download_and_install");
    expect(call.args.rid).toBe(3);
    const channel = String(call.args.channel);
    fake.emit(channel, { event: "Started", data: { contentLength: 8 } });
    expect(within(banner()!).getByText("Downloading update… 0%")).toBeTruthy();
    fake.emit(channel, { event: "Progress", data: { chunkLength: 3 } });
    expect(within(banner()!).getByText("Downloading update… 38%")).toBeTruthy();
    fake.emit(channel, { event: "Progress", data: { chunkLength: 5 } });
    fake.emit(channel, { event: "Finished" });
    expect(within(banner()!).getByText("Download complete. Installing update…")).toBeTruthy();
    await fake.answer("plugin:updater|download_and_install", null);
    await fake.answer("fix_appimage_permissions", null);
    expect(within(banner()!).getByText("Restarting into updated version…")).toBeTruthy();
    expect(fake.pending("plugin:process|restart")).toHaveLength(1);
  });

  it("a failed install says so, alerts its text and can be tried again", async () => {
    await openWithRelease();
    fireEvent.click(bannerButton("Update Now"));
    await fake.fail("plugin:updater|download_and_install", "failed to install the update over /a: Permission denied (os error 13)");
    expect(stubs.alerts).toEqual([
      "Update download completed, but install failed. Linux note: self-update requires running the AppImage build. " +
        "If this app was installed from a .deb package, update via your package manager or reinstall using the latest AppImage.",
    ]);
    expect(within(banner()!).getByText("Update failed. Please try again.")).toBeTruthy();
    expect(consoleErrors).toHaveBeenCalledWith("Update install failed:", expect.any(Error));
    fireEvent.click(bannerButton("Update Now"));
    expect(fake.pending("plugin:updater|download_and_install")).toHaveLength(1);
  });

  it("a failed restart leaves the banner up with the restart text in the alert", async () => {
    await openWithRelease();
    fireEvent.click(bannerButton("Update Now"));
    await fake.answer("plugin:updater|download_and_install", null);
    await fake.answer("fix_appimage_permissions", null);
    await fake.fail("plugin:process|restart", "exec failed");
    expect(stubs.alerts).toEqual(["Update installed, but restart failed: exec failed. Please restart the app manually."]);
    expect(within(banner()!).getByText("Update failed. Please try again.")).toBeTruthy();
  });

  it("the periodic check is skipped while an install runs, and resumes after it failed", async () => {
    await openWithRelease();
    expect(checks()).toBe(1);
    fireEvent.click(bannerButton("Update Now"));
    await advanceAsync(UPDATE_CHECK_MS);
    expect(checks()).toBe(1);
    expect(within(banner()!).getByText("Preparing update download…")).toBeTruthy();

    await fake.fail("plugin:updater|download_and_install", "signature verification failed: the signature does not match the data");
    expect(within(banner()!).getByText("Update failed. Please try again.")).toBeTruthy();
    await advanceAsync(UPDATE_CHECK_MS);
    expect(checks()).toBe(2);
    await fake.answer("plugin:updater|check", null);
    expect(banner()).toBeNull();
  });

  it("a check that answers after the frame went is dropped", async () => {
    const first = render(<AppShell />);
    first.unmount();
    render(<AppShell />);
    await fake.answer("plugin:updater|check", RELEASE); // the first frame's check
    expect(banner()).toBeNull();
    await fake.answer("plugin:updater|check", null);
    expect(banner()).toBeNull();
    expect(consoleErrors).not.toHaveBeenCalled();
  });

  it("a failed periodic check shows nothing", async () => {
    render(<AppShell />);
    await fake.fail("plugin:updater|check", "updates are not configured for this build");
    expect(banner()).toBeNull();
    expect(stubs.alerts).toEqual([]);
  });
});

describe("focus after an update button pressed with the keys goes or waits", () => {
  // As the engine does, focus falls from a control that is disabled.
  withFocusFixup();
  const page = () => document.querySelector(".app-shell")!;
  const button = (name: string) => screen.getByRole("button", { name });

  it("Update Now waits on a control of the page and takes focus back after a failure", async () => {
    await openWithRelease();
    pressWithKeys(bannerButton("Update Now"));
    await act(async () => {});
    expect(focusOnControlIn(page())).toBe(true);
    await fake.fail("plugin:updater|download_and_install", "connection reset");
    expect(document.activeElement).toBe(bannerButton("Update Now"));
  });

  it("Later gives focus to the next control of the page", async () => {
    await openWithRelease();
    pressWithKeys(bannerButton("Later"));
    await act(async () => {});
    expect(banner()).toBeNull();
    expect(document.activeElement).toBe(button("Servers"));
  });

  it("Check for Updates waits on a control of the page and takes focus back once it has answered", async () => {
    render(<AppShell />);
    await fake.answer("plugin:updater|check", null);
    pressWithKeys(button("Check for Updates"));
    await act(async () => {});
    expect(focusOnControlIn(page())).toBe(true);
    await fake.answer("plugin:updater|check", null);
    expect(stubs.alerts).toEqual(["You're on the latest version."]);
    expect(document.activeElement).toBe(button("Check for Updates"));
  });
});

describe("update banner in both themes", () => {
  it.each(["dark", "light"])("has buttons that read clearly in the %s theme", (theme) => {
    const sheet = loadStyleSheet("src/styles/app.css");
    const update = { status: "available" as const, version: "0.1.7", notes: "", install: async () => {} };
    render(
      <div class="app-shell" data-theme={theme}>
        <UpdateBanner update={update} updating={false} statusText="" onUpdateNow={() => {}} onLater={() => {}} />
      </div>,
    );
    for (const name of ["Update Now", "Later"]) expect(textContrast(bannerButton(name)), name).toBeGreaterThanOrEqual(4.5);
    sheet.remove();
  });
});
