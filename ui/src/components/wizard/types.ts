// What the wizard's pages share.
import type { LoomValue } from "../../lib/loom";

// The answer of get_platform_info.
export interface PlatformInfo {
  os: string;
  arch: string;
  supported: boolean;
}

// One flow's boot as the wizard follows it.
export interface FlowRun {
  loom: LoomValue;
  booting: boolean;
  // The flow's log lines, oldest first, and the number of the first among all the flow's lines.
  lines: readonly string[];
  first: number;
  // The web address and access code of the booted ship, "" until they arrive.
  address: string;
  code: string;
}

// A text field's keydown handler: a plain Enter takes the page's next action, when it has one that
// can be taken now (null otherwise).
export function enterTakes(action: (() => void) | null) {
  return (e: KeyboardEvent) => {
    if (!action || e.key !== "Enter" || e.isComposing || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    action();
  };
}
