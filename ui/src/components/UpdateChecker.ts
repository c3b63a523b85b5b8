// The program's self-update: asks the shell's updater whether a newer release exists, and offers
// the install of one with progress messages. Every failure reaches the user as one of the texts
// of `updateFailureText`, which knows how the native updater words its failures.
import { errorText, invoke, restartApp, updater, type UpdateInfo, type UpdateProgress } from "../bridge";

export interface UpdateProgressMessage {
  message: string;
  percent?: number;
}

export interface AvailableUpdate {
  status: "available";
  version: string;
  notes: string;
  // Downloads, installs and restarts into the release; fails with the text to show the user.
  install(onProgress: (message: UpdateProgressMessage) => void): Promise<void>;
}

export type CheckResult = AvailableUpdate | { status: "none" } | { status: "error"; message: string };

export type UpdatePhase = "check" | "install" | "restart";

const LINUX_NOTE =
  "Linux note: self-update requires running the AppImage build. If this app was installed from a .deb package, " +
  "update via your package manager or reinstall using the latest AppImage.";

// Whether the page runs on Linux, by the web view's user agent.
export function isLinux(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return userAgent.toLowerCase().includes("linux");
}

// On Linux the text with the note about AppImage builds after it; elsewhere the text.
export function withLinuxNote(text: string, userAgent?: string): string {
  return isLinux(userAgent) ? `${text} ${LINUX_NOTE}` : text;
}

const includesAny = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

// The text for the user of an update failure in one phase; the first rule that applies wins.
export function updateFailureText(error: unknown, phase: UpdatePhase, userAgent?: string): string {
  const t = (error === undefined || error === null ? "" : errorText(error)).trim();
  const l = t.toLowerCase();
  if (includesAny(l, ["error decoding response body", "decoding response"]))
    return "Update feed is invalid (latest.json parse failed). Regenerate and re-upload latest.json.";
  if (l.includes("signature") && includesAny(l, ["mismatch", "invalid", "verify", "verification"]))
    return "Update signature verification failed. Ensure latest.json signature matches the uploaded artifact.";
  if (
    phase === "install" &&
    includesAny(l, ["failed to install", "install failed", "permission denied", "operation not permitted"])
  )
    return withLinuxNote("Update download completed, but install failed.", userAgent);
  if (phase === "restart") return `Update installed, but restart failed: ${t}. Please restart the app manually.`;
  if (phase === "install") return withLinuxNote(`Update failed to install: ${t}`, userAgent);
  return `Couldn't check for updates: ${t}`;
}

// The received share of the total in whole percent, halves rounded up, at most 100. Worked out
// on whole numbers so that a half is never lost to binary fractions.
export function downloadPercent(received: number, total: number): number {
  return Math.min(100, Math.floor((received * 200 + total) / (total * 2)));
}

async function install(update: UpdateInfo, onProgress: (message: UpdateProgressMessage) => void): Promise<void> {
  const fail = (message: string): never => {
    onProgress({ message });
    throw new Error(message);
  };

  onProgress({ message: "Preparing update download…" });
  let received = 0;
  let total: number | null = null;
  const downloading = (): UpdateProgressMessage => {
    if (total === null || total <= 0) return { message: "Downloading update…" };
    const percent = downloadPercent(received, total);
    return { message: `Downloading update… ${percent}%`, percent };
  };
  try {
    await updater.downloadAndInstall(update.rid, (m: UpdateProgress) => {
      if (m.event === "Started") {
        received = 0;
        total = typeof m.data?.contentLength === "number" ? m.data.contentLength : null;
        onProgress(downloading());
      } else if (m.event === "Progress") {
        received += m.data.chunkLength;
        onProgress(downloading());
      } else {
        onProgress({ message: "Download complete. Installing update…" });
      }
    });
  } catch (e) {
    fail(updateFailureText(e, "install"));
  }

  if (isLinux()) {
    try {
      await invoke("fix_appimage_permissions");
    } catch (e) {
      fail(withLinuxNote(`Update installed, but setting AppImage permissions failed: ${errorText(e)}`));
    }
  }

  onProgress({ message: "Restarting into updated version…", percent: 100 });
  try {
    await restartApp();
  } catch (e) {
    fail(updateFailureText(e, "restart"));
  }
}

// Never fails: a failure is a result of status "error" with the text for the user.
export async function checkForUpdate(): Promise<CheckResult> {
  let update: UpdateInfo | null;
  try {
    update = await updater.check();
  } catch (e) {
    return { status: "error", message: updateFailureText(e, "check") };
  }
  if (!update || typeof update !== "object") return { status: "none" };
  const found = update;
  return {
    status: "available",
    version: String(found.version),
    notes: typeof found.body === "string" ? found.body : "",
    install: (onProgress) => install(found, onProgress),
  };
}
