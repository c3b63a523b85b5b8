// One ship in the Servers view: its name and status, its log, the maintenance panels and the stop
// or restart controls.
import { useEffect, useRef, useState } from "preact/hooks";

import {
  LOOM_CHOICES,
  displayName,
  loomHint,
  normaliseLoom,
  statusLabel,
  useSecondClick,
  type LoomValue,
  type ShipInfo,
} from "../lib/helpers";
import { IconPicker } from "./IconPicker";
import { LogTerminal } from "./LogTerminal";
import { MaintenanceScheduler } from "./MaintenanceScheduler";
import { MemoryOpsPanel } from "./MemoryOpsPanel";
import { NotBuilt } from "./NotBuilt";

export interface ShipCardProps {
  ship: ShipInfo;
  // This ship's log buffer.
  logs: readonly string[];
  // Each answers the command's error text, or null when it succeeded.
  onStop(): Promise<string | null>;
  onRestart(loom: LoomValue): Promise<string | null>;
}

type Panel = "terminal" | "memoryManager" | "memoryScheduler" | null;

const PANELS: ReadonlyArray<{ id: Exclude<Panel, null>; label: string }> = [
  { id: "terminal", label: "Terminal " },
  { id: "memoryManager", label: "Memory Ops " },
  { id: "memoryScheduler", label: "Maintenance Scheduler " },
];

export function ShipCard({ ship, logs, onStop, onRestart }: ShipCardProps) {
  const [panel, setPanel] = useState<Panel>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [loom, setLoom] = useState<LoomValue>(() => normaliseLoom(ship.loomSize));
  const [restarting, setRestarting] = useState(false);
  const [actionError, setActionError] = useState("");
  const stop = useSecondClick();
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  useEffect(() => setLoom(normaliseLoom(ship.loomSize)), [ship.loomSize, ship.pierPath]);
  useEffect(() => {
    if (ship.status !== "stopped") setRestarting(false);
  }, [ship.status]);
  useEffect(() => setActionError(""), [ship.pierPath]);

  const runAction = async (run: () => Promise<string | null>) => {
    setActionError("");
    const error = await run();
    if (!live.current) return;
    if (error !== null) setActionError(error);
    return error;
  };

  const restart = async () => {
    setRestarting(true);
    const error = await runAction(() => onRestart(loom));
    if (error != null && live.current) setRestarting(false);
  };

  const label = statusLabel(ship.status);
  const name = displayName(ship);

  return (
    <article class="ship-card" aria-label={name}>
      <div class="ship-card-head">
        <h3 class="ship-name">{name}</h3>
        <span class="ship-status" style={{ color: label.color }}>
          {label.text}
        </span>
      </div>
      <NotBuilt what="The ship's picture, web interface link, pier size, access code and nickname" />
      <button type="button" class="small-button" title="Choose ship icon" onClick={() => setPickerOpen(true)}>
        Icon
      </button>

      <div class="panel-buttons">
        {PANELS.map((p) => (
          <button
            type="button"
            key={p.id}
            class={panel === p.id ? "panel-button active" : "panel-button"}
            aria-expanded={panel === p.id}
            onClick={() => setPanel(panel === p.id ? null : p.id)}
          >
            {p.label}
            {panel === p.id ? "▲" : "▼"}
          </button>
        ))}
      </div>
      {panel === "terminal" && <LogTerminal lines={logs} />}
      {panel === "memoryManager" && <MemoryOpsPanel ship={ship} />}
      {panel === "memoryScheduler" && (
        <div class="scheduler-panel">
          <MaintenanceScheduler ship={ship} />
        </div>
      )}

      <div class="ship-card-foot">
        {ship.status === "running" && (
          <button type="button" class="danger-button" onClick={() => stop.click(() => void runAction(onStop))}>
            {stop.armed ? "Click again to stop" : "Stop"}
          </button>
        )}
        {ship.status === "stopped" && (
          <div class="restart-row">
            <h4>Server Memory Size (Loom)</h4>
            <div class="loom-choices">
              {LOOM_CHOICES.map((c) => (
                <button
                  type="button"
                  key={c.value}
                  class={loom === c.value ? "loom-choice active" : "loom-choice"}
                  aria-pressed={loom === c.value}
                  title={loomHint(c.value)}
                  onClick={() => setLoom(c.value)}
                >
                  {c.label}
                </button>
              ))}
            </div>
            <button type="button" class="primary-button" disabled={restarting} onClick={() => void restart()}>
              {restarting ? "Starting..." : "Restart"}
            </button>
          </div>
        )}
        {actionError && (
          <div class="error-box" role="alert">
            {actionError}
          </div>
        )}
      </div>

      {pickerOpen && (
        <IconPicker
          pierPath={ship.pierPath}
          currentIcon={(ship.shipIcon ?? "").trim()}
          onChoose={() => setPickerOpen(false)}
          onClose={() => setPickerOpen(false)}
        />
      )}
    </article>
  );
}
