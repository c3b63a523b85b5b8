// The key-file flow: the key file, the folder that receives the new pier, the loom and the boot.
import type { LoomValue } from "../../lib/loom";
import { joinPath } from "../../lib/paths";
import { LogTerminal } from "../LogTerminal";
import { BootControls, bootAction } from "./BootControls";
import { PathField } from "./PathField";
import type { FlowRun } from "./types";

export interface KeyBootPageProps {
  keyFile: string;
  shipName: string;
  parent: string;
  run: FlowRun;
  error: string;
  onBrowseKey(): void;
  onBrowseParent(): void;
  onLoom(value: LoomValue): void;
  onBack(): void;
  onBoot(): void;
  onOpen(): void;
}

export function KeyBootPage(props: KeyBootPageProps) {
  const { keyFile, shipName, parent, run } = props;
  const canBoot = keyFile !== "" && parent !== "";
  const onEnter = bootAction(run, canBoot, props.onBoot);
  return (
    <>
      <h2>Boot from Key File</h2>
      <p>
        Use this to boot a moon, planet, star, or galaxy for the first time using a <code>.key</code> file. The
        server name will be read from the filename.
      </p>
      <PathField
        id="wizard-key-file"
        label="Key file (.key)"
        value={keyFile}
        placeholder="Select your .key file…"
        onBrowse={props.onBrowseKey}
        onEnter={onEnter}
      />
      {shipName && (
        <p>
          Server name detected: <strong>~{shipName}</strong>
        </p>
      )}
      <PathField
        id="wizard-key-parent"
        label="Where should the pier be created?"
        value={parent}
        placeholder="Choose a directory…"
        onBrowse={props.onBrowseParent}
        onEnter={onEnter}
      />
      {parent && shipName && (
        <p>
          Pier will be created at: <code>{joinPath(parent, shipName)}</code>
        </p>
      )}
      <BootControls {...props} canBoot={canBoot} />
      {run.lines.length > 0 && <LogTerminal lines={run.lines} first={run.first} />}
    </>
  );
}
