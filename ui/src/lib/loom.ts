// The loom sizes the page offers and how it names them.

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

// The hint of a loom choice's button, for the action it takes (a card restarts, the boot wizard
// boots).
export function loomHint(value: LoomValue, action: "Restart" | "Boot" = "Restart"): string {
  return value === "none" ? `${action} with Urbit's default 2 GiB loom` : `${action} with --loom ${value}`;
}

// The loom as the server information lists it.
export function loomText(loomSize: string | null | undefined): string {
  if (!loomSize || loomSize === "none" || loomSize === "31") return "2 GiB (default)";
  return `--loom ${loomSize}`;
}
