import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  checkForUpdate,
  downloadPercent,
  updateFailureText,
  withLinuxNote,
  type AvailableUpdate,
  type UpdatePhase,
  type UpdateProgressMessage,
} from "./UpdateChecker";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const NOTE =
  "Linux note: self-update requires running the AppImage build. If this app was installed from a .deb package, " +
  "update via your package manager or reinstall using the latest AppImage.";
const FEED = "Update feed is invalid (latest.json parse failed). Regenerate and re-upload latest.json.";
const SIGNATURE = "Update signature verification failed. Ensure latest.json signature matches the uploaded artifact.";
const INSTALL_FAILED = "Update download completed, but install failed.";

describe("update failure text", () => {
  // [error, phase, text on Linux, text elsewhere]
  const rows: Array<[unknown, UpdatePhase, string, string]> = [
    ["error decoding response body: expected value", "check", FEED, FEED],
    ["Error Decoding Response Body", "install", FEED, FEED],
    ["while decoding response: eof", "restart", FEED, FEED],
    ["signature verification failed: the signature does not match the data", "install", SIGNATURE, SIGNATURE],
    ["Signature key id MISMATCH: signed with key A", "check", SIGNATURE, SIGNATURE],
    ["invalid signature: not Base64 text", "restart", SIGNATURE, SIGNATURE],
    ["could not verify the SIGNATURE", "install", SIGNATURE, SIGNATURE],
    ["no signature in the feed", "check", "Couldn't check for updates: no signature in the feed", "Couldn't check for updates: no signature in the feed"],
    ["failed to install the update over /a: Read-only file system (os error 30)", "install", `${INSTALL_FAILED} ${NOTE}`, INSTALL_FAILED],
    ["Install failed", "install", `${INSTALL_FAILED} ${NOTE}`, INSTALL_FAILED],
    ["open: PERMISSION DENIED", "install", `${INSTALL_FAILED} ${NOTE}`, INSTALL_FAILED],
    ["rename: Operation not permitted", "install", `${INSTALL_FAILED} ${NOTE}`, INSTALL_FAILED],
    ["permission denied", "check", "Couldn't check for updates: permission denied", "Couldn't check for updates: permission denied"],
    [
      "permission denied",
      "restart",
      "Update installed, but restart failed: permission denied. Please restart the app manually.",
      "Update installed, but restart failed: permission denied. Please restart the app manually.",
    ],
    [
      "  the update download failed: HTTP 404 Not Found \n",
      "install",
      `Update failed to install: the update download failed: HTTP 404 Not Found ${NOTE}`,
      "Update failed to install: the update download failed: HTTP 404 Not Found",
    ],
    [new Error("boom"), "install", `Update failed to install: boom ${NOTE}`, "Update failed to install: boom"],
    ["  timed out  ", "check", "Couldn't check for updates: timed out", "Couldn't check for updates: timed out"],
    [undefined, "check", "Couldn't check for updates: ", "Couldn't check for updates: "],
    [null, "restart", "Update installed, but restart failed: . Please restart the app manually.", "Update installed, but restart failed: . Please restart the app manually."],
  ];

  it.each(rows)("%s in phase %s", (error, phase, linux, elsewhere) => {
    expect(updateFailureText(error, phase, LINUX_UA)).toBe(linux);
    expect(updateFailureText(error, phase, MAC_UA)).toBe(elsewhere);
  });

  it("the Linux note goes by the user agent, in any mix of capitals", () => {
    expect(withLinuxNote("X", "something LiNuX something")).toBe(`X ${NOTE}`);
    expect(withLinuxNote("X", MAC_UA)).toBe("X");
  });
});

describe("download percent", () => {
  // [received, total, percent]
  const rows: Array<[number, number, number]> = [
    [0, 200, 0],
    [1, 200, 1], // 0.5 rounds up
    [1, 201, 0],
    [145, 1000, 15], // 14.5: a half that binary fractions would lose
    [29, 200, 15],
    [999, 1000, 100],
    [1000, 1000, 100],
    [1500, 1000, 100], // more than announced still shows 100
  ];
  it.each(rows)("%i of %i is %i%%", (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});

describe("checkForUpdate and the install", () => {
  let fake: FakeBridge;
  let messages: UpdateProgressMessage[];
  const record = (m: UpdateProgressMessage) => messages.push(m);

  beforeEach(() => {
    fake = installFakeBridge();
    messages = [];
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(LINUX_UA);
  });

  async function available(body: unknown = "Faster boots"): Promise<AvailableUpdate> {
    const pending = checkForUpdate();
    expect(fake.next("plugin:updater|check").args).toEqual({});
    await fake.answer("plugin:updater|check", { rid: 7, version: "0.1.7", body, currentVersion: "0.1.6" });
    const result = await pending;
    if (result.status !== "available") throw new Error(`expected an update, got ${JSON.stringify(result)}`);
    return result;
  }

  // The download call, with its channel's messages sent in order.
  function channelOf(): string {
    const call = fake.next("plugin:updater|download_and_install");
    expect(call.args.rid).toBe(7);
    return String(call.args.channel);
  }

  it("a check answers none, an update, or the check failure text", async () => {
    const none = checkForUpdate();
    await fake.answer("plugin:updater|check", null);
    expect(await none).toEqual({ status: "none" });

    const update = await available(null);
    expect(update.version).toBe("0.1.7");
    expect(update.notes).toBe("");

    for (const [error, message] of [
      ["updates are not configured for this build", "Couldn't check for updates: updates are not configured for this build"],
      ["error decoding response body: expected value at line 1 column 1", FEED],
    ]) {
      const failed = checkForUpdate();
      await fake.fail("plugin:updater|check", error);
      expect(await failed).toEqual({ status: "error", message });
    }
  });

  it("installs with progress in percent, sets the execute bits, then restarts", async () => {
    const update = await available();
    const done = update.install(record);
    const channel = channelOf();
    expect(channel).toMatch(/^updater-progress-/);
    fake.emit(channel, { event: "Started", data: { contentLength: 1000 } });
    for (const chunkLength of [250, 245, 5, 500]) fake.emit(channel, { event: "Progress", data: { chunkLength } });
    fake.emit(channel, { event: "Finished" });
    await fake.answer("plugin:updater|download_and_install", null);
    expect(fake.liveSubscriptions(channel)).toBe(0);
    await fake.answer("fix_appimage_permissions", null);
    expect(fake.pending("plugin:process|restart")).toHaveLength(1);
    // The restart answers only when it failed.
    await fake.fail("plugin:process|restart", "exec failed: No such file or directory");
    await expect(done).rejects.toThrow(
      "Update installed, but restart failed: exec failed: No such file or directory. Please restart the app manually.",
    );
    expect(messages).toEqual([
      { message: "Preparing update download…" },
      { message: "Downloading update… 0%", percent: 0 },
      { message: "Downloading update… 25%", percent: 25 },
      { message: "Downloading update… 50%", percent: 50 },
      { message: "Downloading update… 50%", percent: 50 },
      { message: "Downloading update… 100%", percent: 100 },
      { message: "Download complete. Installing update…" },
      { message: "Restarting into updated version…", percent: 100 },
      {
        message:
          "Update installed, but restart failed: exec failed: No such file or directory. Please restart the app manually.",
      },
    ]);
  });

  it("without a total the download shows no percent", async () => {
    const update = await available();
    const done = update.install(record);
    const channel = channelOf();
    fake.emit(channel, { event: "Started", data: {} });
    fake.emit(channel, { event: "Progress", data: { chunkLength: 10 } });
    fake.emit(channel, { event: "Started", data: { contentLength: 0 } });
    fake.emit(channel, { event: "Progress", data: { chunkLength: 10 } });
    fake.emit(channel, { event: "Finished" });
    await fake.answer("plugin:updater|download_and_install", null);
    await fake.answer("fix_appimage_permissions", null);
    await fake.fail("plugin:process|restart", "x");
    await expect(done).rejects.toThrow();
    expect(messages.slice(1, 5)).toEqual(Array(4).fill({ message: "Downloading update…" }));
  });

  it("a failed download gives its install text and goes no further", async () => {
    const update = await available();
    const done = update.install(record);
    const channel = channelOf();
    await fake.fail("plugin:updater|download_and_install", "signature verification failed: the signature does not match the data");
    await expect(done).rejects.toThrow(SIGNATURE);
    expect(messages.at(-1)).toEqual({ message: SIGNATURE });
    expect(fake.liveSubscriptions(channel)).toBe(0);
    expect(fake.callsOf("fix_appimage_permissions")).toHaveLength(0);
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  it("a failed permission fix stops before the restart", async () => {
    const update = await available();
    const done = update.install(record);
    await fake.answer("plugin:updater|download_and_install", null);
    await fake.fail("fix_appimage_permissions", "Permission denied (os error 13)");
    const text = `Update installed, but setting AppImage permissions failed: Permission denied (os error 13) ${NOTE}`;
    await expect(done).rejects.toThrow(text);
    expect(messages.at(-1)).toEqual({ message: text });
    expect(fake.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  it("elsewhere than Linux the execute bits are left alone", async () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(MAC_UA);
    const update = await available();
    const done = update.install(record);
    await fake.answer("plugin:updater|download_and_install", null);
    await fake.fail("plugin:process|restart", "no");
    await expect(done).rejects.toThrow();
    expect(fake.callsOf("fix_appimage_permissions")).toHaveLength(0);
  });
});
