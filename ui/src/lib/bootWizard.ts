// The boot wizard's rules that do not depend on the screen: the ship name a key file gives, the
// comet folder-name check, the pier path each flow waits for, which flow an event belongs to, and
// the download percent.
import { fileStem, joinPath } from "./paths";

export type FlowId = "comet" | "key" | "existing";

// The ship name the key-file boot gives a key file, by the native rule: the file's stem without
// every leading "~", cut at its last "-" when only digits (or nothing) follow it. Null when the
// path has no file name, as the boot then refuses it.
export function detectedShipName(keyFilePath: string): string | null {
  const stem = fileStem(keyFilePath);
  if (stem === null) return null;
  let name = stem.replace(/^~+/, "");
  const dash = name.lastIndexOf("-");
  if (dash >= 0 && /^[0-9]*$/.test(name.slice(dash + 1))) name = name.slice(0, dash);
  return name;
}

// Blanks at both ends as the native side trims them (Unicode White_Space).
export function trimBlanks(text: string): string {
  return text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
}

export type FolderNameProblem = "empty" | "not-one-name";

// Why a comet folder name cannot be used, or null when it can. The name must be one plain folder
// name inside the chosen folder: never blank, ".", "..", nor holding "/" or NUL, which would put
// the pier somewhere else. The boot command refuses the same names.
export function cometNameProblem(name: string): FolderNameProblem | null {
  const trimmed = trimBlanks(name);
  if (trimmed === "") return "empty";
  if (trimmed === "." || trimmed === ".." || name.includes("/") || name.includes("\0")) return "not-one-name";
  return null;
}

export const FOLDER_NAME_HINTS: Record<FolderNameProblem, string> = {
  empty: "Enter a name for the folder.",
  "not-one-name": 'Use a single folder name: not "." or "..", and without "/".',
};

// What the three flows hold that decides where their pier will be.
export interface FlowFolders {
  cometFolder: string;
  cometName: string;
  keyParent: string;
  keyName: string;
  pierFolder: string;
}

// The exact pier path each flow boots, as the native side names it in every event of that ship;
// null while the flow's inputs name none.
export type ExpectedPiers = Record<FlowId, string | null>;

export function expectedPiers(f: FlowFolders): ExpectedPiers {
  return {
    comet: f.cometFolder !== "" && cometNameProblem(f.cometName) === null ? joinPath(f.cometFolder, f.cometName) : null,
    key: f.keyParent !== "" && f.keyName !== "" ? joinPath(f.keyParent, f.keyName) : null,
    existing: f.pierFolder !== "" ? f.pierFolder : null,
  };
}

// Checked in this order, so a pier that two flows name goes to the existing-pier flow first.
const ROUTE_ORDER: readonly FlowId[] = ["existing", "key", "comet"];

// The flow whose pier an event names, or null: events of other ships, and events that name no
// pier, belong to no flow.
export function routeEvent(pierPath: unknown, expected: ExpectedPiers): FlowId | null {
  if (typeof pierPath !== "string") return null;
  return ROUTE_ORDER.find((flow) => expected[flow] === pierPath) ?? null;
}

// A download-progress percent as the bar shows it: the nearest whole number, halves upward.
// Null for a payload that carries no usable number.
export function wholePercent(percent: unknown): number | null {
  if (typeof percent !== "number" || !Number.isFinite(percent)) return null;
  return Math.round(percent);
}
