// The loom size of a boot: one toggle button per offered size, the flow's choice highlighted.
import type { LoomValue } from "../../lib/loom";
import { LoomChoices } from "../LoomChoices";

export interface LoomPickerProps {
  value: LoomValue;
  onChange(value: LoomValue): void;
}

export function LoomPicker({ value, onChange }: LoomPickerProps) {
  return (
    <div class="wizard-field">
      <span id="wizard-loom-label">Loom size</span>
      <LoomChoices value={value} onChange={onChange} action="Boot" labelledBy="wizard-loom-label" />
    </div>
  );
}
