// The loom sizes a ship can be started with, one button each, the chosen one marked.
import { LOOM_CHOICES, loomHint, type LoomValue } from "../lib/helpers";

export interface LoomChoicesProps {
  value: LoomValue;
  onChange(value: LoomValue): void;
}

export function LoomChoices({ value, onChange }: LoomChoicesProps) {
  return (
    <div class="loom-choices">
      {LOOM_CHOICES.map((c) => (
        <button
          type="button"
          key={c.value}
          class={value === c.value ? "loom-choice active" : "loom-choice"}
          aria-pressed={value === c.value}
          title={loomHint(c.value)}
          onClick={() => onChange(c.value)}
        >
          {c.label}
        </button>
      ))}
    </div>
  );
}
