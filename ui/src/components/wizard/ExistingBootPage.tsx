// The existing-pier flow: the pier folder, the loom and the boot.
import type { LoomValue } from "../../lib/loom";
import { LogTerminal } from "../LogTerminal";
import { BootControls, bootAction } from "./BootControls";
import { PathField } from "./PathField";
import type { FlowRun } from "./types";

export interface ExistingBootPageProps {
  pierFolder: string;
  run: FlowRun;
  error: string;
  onBrowse(): void;
  onLoom(value: LoomValue): void;
  onBack(): void;
  onBoot(): void;
  onOpen(): void;
}

export function ExistingBootPage(props: ExistingBootPageProps) {
  const { pierFolder, run } = props;
  return (
    <>
      <h2>Boot Existing Server</h2>
      <p>
        Select the pier folder of your existing Urbit server (moon, planet, comet, etc). The Urbit binary will be
        detected automatically from the same directory — or downloaded if not found.
      </p>
      <PathField
        id="wizard-pier-folder"
        label="Pier folder"
        value={pierFolder}
        placeholder="Select your pier folder…"
        onBrowse={props.onBrowse}
        onEnter={bootAction(run, pierFolder !== "", props.onBoot)}
      />
      <BootControls {...props} canBoot={pierFolder !== ""} />
      {run.lines.length > 0 && <LogTerminal lines={run.lines} first={run.first} />}
    </>
  );
}
