// The comet flow's last step: the loom choice and the boot, then the boot's progress and log.
import type { LoomValue } from "../../lib/loom";
import { LogTerminal } from "../LogTerminal";
import { LoomPicker } from "./LoomPicker";
import { SuccessBox } from "./SuccessBox";
import type { FlowRun } from "./types";

export interface CometBootPageProps {
  name: string;
  run: FlowRun;
  error: string;
  onLoom(value: LoomValue): void;
  onBoot(): void;
  onOpen(): void;
}

export function CometBootPage({ name, run, error, onLoom, onBoot, onOpen }: CometBootPageProps) {
  return (
    <>
      <h2>Boot Your Server</h2>
      {!run.booting && !run.address && (
        <>
          <p>
            Ready to boot <strong>{name}</strong>.
          </p>
          <p class="wizard-note">
            Urbit will mine a free comet identity for you — this takes a few minutes. The terminal below will show
            progress.
          </p>
          <LoomPicker value={run.loom} onChange={onLoom} />
          {error && (
            <p class="error-box" role="alert">
              {error}
            </p>
          )}
          <div class="wizard-buttons">
            <button type="button" class="primary-button" data-focus-place="main" onClick={onBoot}>
              Boot Server 🚀
            </button>
          </div>
        </>
      )}
      {run.booting && !run.address && <p class="wizard-booting">⏳ Booting… this can take a few minutes.</p>}
      {/* A boot that answered an error while its runtime went on (its record could not be saved). */}
      {run.address && error && (
        <p class="error-box" role="alert">
          {error}
        </p>
      )}
      {run.address && <SuccessBox code={run.code} onOpen={onOpen} />}
      <LogTerminal lines={run.lines} first={run.first} />
    </>
  );
}
