// The foot of the key-file and existing-pier pages: the loom choice and the error, the way back
// and the boot button, then the booting note while the ship starts, then the success box once it
// runs.
import type { LoomValue } from "../../lib/loom";
import { LoomPicker } from "./LoomPicker";
import { SuccessBox } from "./SuccessBox";
import type { FlowRun } from "./types";

export interface BootControlsProps {
  run: FlowRun;
  error: string;
  canBoot: boolean;
  onLoom(value: LoomValue): void;
  onBack(): void;
  onBoot(): void;
  onOpen(): void;
}

// The boot, while the page offers it and it can be taken: what Enter in the page's fields does.
export function bootAction(run: FlowRun, canBoot: boolean, onBoot: () => void): (() => void) | null {
  return !run.address && !run.booting && canBoot ? onBoot : null;
}

export function BootControls({ run, error, canBoot, onLoom, onBack, onBoot, onOpen }: BootControlsProps) {
  let foot;
  if (run.address) {
    foot = <SuccessBox code={run.code} onOpen={onOpen} />;
  } else if (run.booting) {
    foot = <p class="wizard-booting">⏳ Booting… this can take a few minutes.</p>;
  } else {
    foot = (
      <div class="wizard-buttons">
        <button type="button" class="secondary-button" onClick={onBack}>
          ← Back
        </button>
        <button type="button" class="primary-button" data-focus-place="main" disabled={!canBoot} onClick={onBoot}>
          Boot Server 🖥️
        </button>
      </div>
    );
  }
  return (
    <>
      <LoomPicker value={run.loom} onChange={onLoom} />
      {error && (
        <p class="error-box" role="alert">
          {error}
        </p>
      )}
      {foot}
    </>
  );
}
