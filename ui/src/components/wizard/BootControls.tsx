// The foot of the key-file and existing-pier pages: the way back and the boot button, then the
// booting note while the ship starts, then the success box once it runs.
import { SuccessBox } from "./SuccessBox";

export interface BootControlsProps {
  booting: boolean;
  address: string;
  code: string;
  canBoot: boolean;
  onBack(): void;
  onBoot(): void;
  onOpen(): void;
}

export function BootControls({ booting, address, code, canBoot, onBack, onBoot, onOpen }: BootControlsProps) {
  if (address) return <SuccessBox code={code} onOpen={onOpen} />;
  if (booting) return <p class="wizard-booting">⏳ Booting… this can take a few minutes.</p>;
  return (
    <div class="wizard-buttons">
      <button type="button" class="secondary-button" onClick={onBack}>
        ← Back
      </button>
      <button type="button" class="primary-button" disabled={!canBoot} onClick={onBoot}>
        Boot Server 🖥️
      </button>
    </div>
  );
}
