// The loom size of a boot: one toggle button per offered size, the flow's choice highlighted.
import { LOOM_CHOICES, loomHint, type LoomValue } from "../../lib/helpers";

export interface LoomPickerProps {
  value: LoomValue;
  onChange(value: LoomValue): void;
}

export function LoomPicker({ value, onChange }: LoomPickerProps) {
  return (
    <div class="wizard-field">
      <span id="wizard-loom-label">Loom size</span>
      <div class="loom-choices" role="group" aria-labelledby="wizard-loom-label">
        {LOOM_CHOICES.map((c) => (
          <button
            type="button"
            key={c.value}
            class={c.value === value ? "loom-choice active" : "loom-choice"}
            aria-pressed={c.value === value}
            title={loomHint(c.value, "Boot")}
            onClick={() => onChange(c.value)}
          >
            {c.label}
          </button>
        ))}
      </div>
    </div>
  );
}
