// The page's one way to native code. Every command, event subscription and shell service goes
// through here; nothing else in the page touches `window.__HOLLIN__`. Tests replace the backend
// with a FakeBridge (src/test/fakeBridge.ts) through `setBridge`.

// What the window's injected script provides, and what a test fake must provide.
export interface BridgeBackend {
  // Resolves with the command's JSON answer; rejects with its error text, unchanged.
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Calls `handler` with each event's payload until the returned function is called.
  listen(event: string, handler: (payload: unknown) => void): () => void;
  // The same a batch at a time: the native side delivers events in batches (at most one a frame),
  // and `handler` gets the payloads of the event in each batch, in order, after the listeners of
  // single events have had the batch.
  listenBatches(event: string, handler: (payloads: unknown[]) => void): () => void;
}

interface InjectedBridge extends BridgeBackend {
  unlisten(event: string, handler: (payload: unknown) => void): void;
}

declare global {
  interface Window {
    __HOLLIN__?: InjectedBridge;
  }
}

let override: BridgeBackend | null = null;

// Swaps in another backend (tests); null goes back to the window's own.
export function setBridge(backend: BridgeBackend | null): void {
  override = backend;
}

function backend(): BridgeBackend {
  if (override) return override;
  const injected = typeof window !== "undefined" ? window.__HOLLIN__ : undefined;
  if (!injected) throw new Error("The native bridge is not available.");
  return injected;
}

// The text of a failure as the user should read it: command errors arrive as their text already.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// A native command by name with one object of camelCase arguments.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return backend().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// A subscription made through the backend, released by the answer (safe to call twice). Without
// a native side (the page opened elsewhere) nothing ever arrives.
function subscribe(event: string, start: (b: BridgeBackend) => () => void): () => void {
  let stop: (() => void) | null;
  try {
    stop = start(backend());
  } catch (e) {
    console.error(`listen ${event} failed:`, errorText(e));
    stop = null;
  }
  return () => {
    if (stop) stop();
    stop = null;
  };
}

// Subscribes to a native event; the answer releases the subscription.
export function listen<P = Record<string, unknown>>(event: string, handler: (payload: P) => void): () => void {
  return subscribe(event, (b) => b.listen(event, (payload) => handler(payload as P)));
}

// Subscribes to a native event a batch at a time (see BridgeBackend.listenBatches), for listeners
// that would otherwise do the same work once per event of a flood.
export function listenBatches<P = Record<string, unknown>>(event: string, handler: (payloads: P[]) => void): () => void {
  return subscribe(event, (b) => b.listenBatches(event, (payloads) => handler(payloads as P[])));
}

// ---- shell services ----

// The application's version text.
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// Opens an http(s) address in the user's browser.
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}
// The native file or folder chooser: the chosen path, a list of paths with `multiple`, or null
// when the user cancelled.
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

// Restarts the program; the promise settles only when that failed.
export function restartApp(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

// What the self-update check reports when a newer release exists.
export interface UpdateInfo {
  rid: number;
  version: string;
  body?: string | null;
}
export type UpdateProgress =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

let nextChannel = 1;

export const updater = {
  // Null when there is no newer release.
  check(): Promise<UpdateInfo | null> {
    return invoke<UpdateInfo | null>("plugin:updater|check", {});
  },
  // Downloads and installs the release `rid`; progress messages arrive in order as events on a
  // channel named for this call, released when the call settles.
  downloadAndInstall(rid: number, onProgress: (message: UpdateProgress) => void): Promise<void> {
    const channel = `updater-progress-${nextChannel++}`;
    const stop = listen<UpdateProgress>(channel, onProgress);
    return invoke<void>("plugin:updater|download_and_install", { rid, channel }).finally(stop);
  },
};

// A data file the program could not read at start, with the system's reason.
export interface UnreadDataFile {
  file: string;
  error: string;
}

// The data files the program could not read at start; anything else in the answer is left out.
export async function unreadDataFiles(): Promise<UnreadDataFile[]> {
  const list = await invoke<unknown>("list_unread_data_files");
  if (!Array.isArray(list)) return [];
  return list.flatMap((f) =>
    f && typeof f.file === "string" && typeof f.error === "string" ? [{ file: f.file, error: f.error }] : [],
  );
}

// Writes text to the clipboard (the web view's own service).
export function writeClipboard(text: string): Promise<void> {
  if (typeof navigator === "undefined" || !navigator.clipboard) return Promise.reject("Clipboard is not available");
  return navigator.clipboard.writeText(text);
}
