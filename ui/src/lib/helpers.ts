// Helpers shared by the views: the ship record as the page reads it, loom choices, size text,
// display name, status colours, the log buffer rule and the second-click confirmation.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

// One ship's registry record, as `get_running_ships` answers it.
export interface ShipInfo {
  name: string;
  nickname?: string | null;
  azimuthName?: string | null;
  shipIcon?: string | null;
  pierPath: string;
  url?: string | null;
  accessCode?: string | null;
  status: string;
  binaryPath?: string | null;
  pid?: number | null;
  loopbackPort?: number | null;
  pierSizeBytes?: number | null;
  runtimeVersion?: string | null;
  zuseVersion?: string | null;
  nextRev?: string | null;
  connPort?: string | null;
  loomSize?: string | null;
}

// ---- loom ----

export type LoomValue = "none" | "30" | "32" | "33" | "34";

// The loom sizes the page offers, in order. The native side also takes "31"; the page does not
// offer it and reads it as the default.
export const LOOM_CHOICES: ReadonlyArray<{ value: LoomValue; label: string }> = [
  { value: "none", label: "2 GiB (default)" },
  { value: "30", label: "1 GiB" },
  { value: "32", label: "4 GiB" },
  { value: "33", label: "8 GiB" },
  { value: "34", label: "16 GiB" },
];

// A record's loomSize as one of the choices: anything not offered is the default.
export function normaliseLoom(loomSize: string | null | undefined): LoomValue {
  const found = LOOM_CHOICES.find((c) => c.value === loomSize);
  return found ? found.value : "none";
}

// The hint of a loom choice's button.
export function loomHint(value: LoomValue): string {
  return value === "none" ? "Restart with Urbit's default 2 GiB loom" : `Restart with --loom ${value}`;
}

// The loom as the server information lists it.
export function loomText(loomSize: string | null | undefined): string {
  if (!loomSize || loomSize === "none" || loomSize === "31") return "2 GiB (default)";
  return `--loom ${loomSize}`;
}

// ---- sizes ----

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// 1023 -> "1023 B", 1536 -> "2 KB", 1048576 -> "1.0 MB"; TB is the last unit. toFixed rounds the
// exact binary value, so halves go upward.
export function sizeText(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit < 2 ? 0 : 1)} ${SIZE_UNITS[unit]}`;
}

// ---- names ----

// The trimmed nickname, else the Azimuth name, else the name.
export function displayName(ship: Pick<ShipInfo, "name" | "nickname" | "azimuthName">): string {
  const nickname = (ship.nickname ?? "").trim();
  if (nickname) return nickname;
  if (ship.azimuthName) return ship.azimuthName;
  return ship.name;
}

// ---- status ----

export interface StatusLabel {
  text: string;
  color: string;
}

// The status line of a ship card.
export function statusLabel(status: string): StatusLabel {
  switch (status) {
    case "booting":
      return { text: "⏳ Booting", color: "#f59e0b" };
    case "running":
      return { text: "● Running", color: "#10b981" };
    case "stopped":
      return { text: "○ Stopped", color: "#6b7280" };
    default:
      return { text: status, color: "#6b7280" };
  }
}

export interface StatusPill {
  text: string;
  color: string;
  background: string;
  border: string;
}

// The status pill of the server information view: the status with a capital first letter.
export function statusPill(status: string): StatusPill {
  const text = status.charAt(0).toUpperCase() + status.slice(1);
  switch (status) {
    case "booting":
      return { text, color: "#fbbf24", background: "#1f1603", border: "#854d0e" };
    case "running":
      return { text, color: "#34d399", background: "#022c22", border: "#065f46" };
    default:
      return { text, color: "#94a3b8", background: "#111827", border: "#334155" };
  }
}

// ---- log buffers ----

// How many of the held lines a buffer keeps before it takes a new one: at most 301 after.
export const LOG_KEEP = 300;

// A new buffer: the newest 300 lines of `lines` and then `line`.
export function appendLogLine(lines: readonly string[], line: string): string[] {
  const kept = lines.length > LOG_KEEP ? lines.slice(lines.length - LOG_KEEP) : lines.slice();
  kept.push(line);
  return kept;
}

// ---- second-click confirmation ----

export const CONFIRM_MS = 3000;

export interface SecondClick {
  armed: boolean;
  // The first click arms; a click while armed disarms and runs `action`.
  click(action: () => void): void;
  // Disarms without acting (a view resetting its state).
  reset(): void;
}

// For destructive buttons: armed for 3,000 ms after the first click.
export function useSecondClick(ms: number = CONFIRM_MS): SecondClick {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => clear, []);
  const reset = useCallback(() => {
    clear();
    setArmed(false);
  }, []);
  const click = useCallback(
    (action: () => void) => {
      if (timer.current !== null) {
        reset();
        action();
        return;
      }
      setArmed(true);
      timer.current = setTimeout(() => {
        timer.current = null;
        setArmed(false);
      }, ms);
    },
    [ms, reset],
  );
  return { armed, click, reset };
}
