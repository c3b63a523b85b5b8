// The loom sizes a ship can be started with, one toggle button each, the chosen one marked. The
// hints name what starting does here (a restart, or a boot).
import { LOOM_CHOICES, loomHint, type LoomValue } from "../lib/loom";

export interface LoomChoicesProps {
  value: LoomValue;
  onChange(value: LoomValue): void;
  action?: "Restart" | "Boot";
  // The element that names the group, if any.
  labelledBy?: string;
}

export function LoomChoices({ value, onChange, action = "Restart", labelledBy }: LoomChoicesProps) {
  return (
    <div class="loom-choices" role={labelledBy ? "group" : undefined} aria-labelledby={labelledBy}>
      {LOOM_CHOICES.map((c) => (
        <button
          type="button"
          key={c.value}
          class={value === c.value ? "loom-choice active" : "loom-choice"}
          aria-pressed={value === c.value}
          title={loomHint(c.value, action)}
          onClick={() => onChange(c.value)}
        >
          {c.label}
        </button>
      ))}
    </div>
  );
}
