// The Server Information view: every field of one chosen ship and the actions the cards do not
// offer (logs folder, recode, remove, delete, runtime update).
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen, writeClipboard } from "../bridge";
import { useChosenShip } from "../lib/chosenShip";
import { loomText, normaliseLoom, type LoomValue } from "../lib/loom";
import { useSecondClick } from "../lib/secondClick";
import { busyButton, useFocusScope } from "../lib/focus";
import { displayName, type ShipInfo } from "../lib/shipInfo";
import { useRestartWait } from "../lib/restartWait";
import { sizeText } from "../lib/sizeText";
import { statusPill } from "../lib/status";
import { useTimer } from "../lib/timer";
import { sigilDataUrl, useSigil } from "../lib/sigil";
import "../styles/server-info.css";
import { DropDown } from "./DropDown";
import { InlineError } from "./InlineError";
import { LoomChoices } from "./LoomChoices";

export interface ServerInfoViewProps {
  ships: ShipInfo[];
  // Each answers the command's error text, or null when it succeeded; show it beside the button.
  onStop(pierPath: string): Promise<string | null>;
  onRestart(pierPath: string, loom: LoomValue): Promise<string | null>;
  onDelete(pierPath: string): Promise<string | null>;
  // Called after this view's own remove_ship succeeded.
  onRemoved(pierPath: string): void;
}

export const CODE_SHOWN_MS = 15_000;
export const UPDATED_MARK_MS = 5_000;
const SIGIL_SIZE = 72;

interface RuntimeUpdateDone {
  pier_path?: unknown;
  success?: unknown;
  error?: unknown;
}

function fieldText(value: string | number | null | undefined): string {
  return value === null || value === undefined || value === "" ? "--" : String(value);
}

// The sixteen fields of the grid, in order; the access code is deliberately not among them.
function shipFields(ship: ShipInfo): Array<[string, string]> {
  return [
    ["Nickname", fieldText(ship.nickname)],
    ["Name", fieldText(ship.name)],
    ["Azimuth name", fieldText(ship.azimuthName)],
    ["Ship icon", fieldText(ship.shipIcon)],
    ["Pier path", fieldText(ship.pierPath)],
    ["URL", fieldText(ship.url)],
    ["Status", fieldText(ship.status)],
    ["Binary path", fieldText(ship.binaryPath)],
    ["PID", fieldText(ship.pid)],
    ["Loopback port", fieldText(ship.loopbackPort)],
    ["Pier size", typeof ship.pierSizeBytes === "number" ? sizeText(ship.pierSizeBytes) : "--"],
    ["Runtime version", fieldText(ship.runtimeVersion)],
    ["Next Runtime version", fieldText(ship.nextRev)],
    ["Zuse version", fieldText(ship.zuseVersion)],
    ["Conn port", fieldText(ship.connPort)],
    ["Loom size", loomText(ship.loomSize)],
  ];
}

export function ServerInfoView({ ships, onStop, onRestart, onDelete, onRemoved }: ServerInfoViewProps) {
  const [ship, choose] = useChosenShip(ships);
  const [shownCode, setShownCode] = useState(() => ships[0]?.accessCode ?? "");
  const [codeInFull, setCodeInFull] = useState(false);
  const [logsError, setLogsError] = useState("");
  const [recoding, setRecoding] = useState(false);
  const [recodeError, setRecodeError] = useState("");
  const [loom, setLoom] = useState<LoomValue>("none");
  const [updating, setUpdating] = useState(false);
  const [runtimeError, setRuntimeError] = useState("");
  const [updated, setUpdated] = useState(false);
  const [restarting, setRestarting] = useRestartWait(ship?.pierPath ?? "", ship?.status);
  // The frame's answers to this view's ship actions, shown beside their buttons.
  const [stopError, setStopError] = useState("");
  const [restartError, setRestartError] = useState("");
  const [removeError, setRemoveError] = useState("");
  const [deleteError, setDeleteError] = useState("");

  const stopArm = useSecondClick();
  const removeArm = useSecondClick();
  const deleteArm = useSecondClick();
  const codeTimer = useTimer();
  const updatedTimer = useTimer();

  const pier = ship?.pierPath ?? "";
  const view = useRef<HTMLElement>(null);
  useFocusScope(view);

  // Answers of commands started for one ship are dropped once another ship (or none) is shown,
  // so that one ship's code or error never lands on another.
  const shown = useRef(pier);
  shown.current = pier;
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const stillShown = (p: string) => live.current && shown.current === p;
  // Made again only with a new list, so that an open list is not placed again on every update.
  const chooserOptions = useMemo(() => ships.map((s) => ({ value: s.pierPath, label: displayName(s) })), [ships]);
  const restartingRef = useRef(false);
  restartingRef.current = restarting;

  // Before the new ship is painted, so that a click on its buttons can never be undone by this reset.
  useLayoutEffect(() => {
    if (!ship) return;
    setShownCode(ship.accessCode ?? "");
    setCodeInFull(false);
    codeTimer.clear();
    setRecoding(false);
    setRecodeError("");
    stopArm.reset();
    removeArm.reset();
    deleteArm.reset();
    setLoom(normaliseLoom(ship.loomSize));
    if (ship.status === "running") invoke("conn_get_version", { pierPath: ship.pierPath }).catch(() => {});
  }, [ship?.pierPath, ship?.accessCode, ship?.loomSize]);

  useEffect(() => {
    setUpdating(false);
    setRuntimeError("");
    setUpdated(false);
    updatedTimer.clear();
    setRestarting(false);
    setStopError("");
    setRestartError("");
    setRemoveError("");
    setDeleteError("");
    if (!pier) return;
    return listen<RuntimeUpdateDone>("runtime-update-done", (payload) => {
      if (payload?.pier_path !== pier) return;
      setUpdating(false);
      if (payload.success === true) {
        setRuntimeError("");
        setUpdated(true);
        updatedTimer.start(UPDATED_MARK_MS, () => setUpdated(false));
      } else {
        setRuntimeError(typeof payload.error === "string" && payload.error ? payload.error : "Runtime update failed");
      }
    });
  }, [pier]);

  const sigil = useSigil(ship?.azimuthName, pier, SIGIL_SIZE);

  if (!ship) {
    return (
      <section class="server-info empty-state" aria-label="Server Information" ref={view}>
        <h2>No servers available</h2>
        <p>Boot a server first, then its runtime information will appear here.</p>
      </section>
    );
  }

  const name = displayName(ship);
  const running = ship.status === "running";
  const azimuth = (ship.azimuthName ?? "").trim();
  const icon = (ship.shipIcon ?? "").trim();

  const openLogs = () => {
    setLogsError("");
    invoke("open_ship_logs_folder").catch((e) => live.current && setLogsError(errorText(e)));
  };

  const copyCode = () => {
    writeClipboard(shownCode).catch((e) => console.error("Clipboard write failed:", e));
    setCodeInFull(true);
    codeTimer.start(CODE_SHOWN_MS, () => setCodeInFull(false));
  };

  const recode = () => {
    setRecodeError("");
    setRecoding(true);
    invoke<string>("recode", { pierPath: pier })
      .then(
        (code) => stillShown(pier) && setShownCode(String(code ?? "")),
        (e) => stillShown(pier) && setRecodeError(errorText(e)),
      )
      .finally(() => stillShown(pier) && setRecoding(false));
  };

  const remove = () => {
    setRemoveError("");
    invoke("remove_ship", { pierPath: pier }).then(
      () => onRemoved(pier),
      (e) => stillShown(pier) && setRemoveError(errorText(e)),
    );
  };

  const runAction = (run: () => Promise<string | null>, setError: (text: string) => void, failed?: () => void) => {
    setError("");
    void run().then((error) => {
      if (error === null || !stillShown(pier)) return;
      setError(error);
      failed?.();
    });
  };

  const restart = () => {
    // Also guards against a second click delivered before the disabled button is drawn.
    if (restartingRef.current) return;
    setRestarting(true);
    runAction(() => onRestart(pier, loom), setRestartError, () => setRestarting(false));
  };

  const updateRuntime = () => {
    if (updating) return;
    setRuntimeError("");
    setUpdated(false);
    updatedTimer.clear();
    setUpdating(true);
    // The outcome arrives as runtime-update-done.
    invoke("runtime_update", { pierPath: pier }).catch((e) => {
      if (!stillShown(pier)) return;
      setRuntimeError(errorText(e));
      setUpdating(false);
    });
  };

  const pill = statusPill(ship.status);

  let picture;
  if (icon) {
    picture = <img src={encodeURI(icon)} alt={azimuth ? `${azimuth} icon` : "Ship icon"} width={39} height={39} />;
  } else if (sigil.svg) {
    picture = (
      <img src={sigilDataUrl(sigil.svg)} alt={azimuth ? `${azimuth} sigil` : "Urbit ship sigil"} width={39} height={39} />
    );
  } else {
    picture = sigil.loading ? "..." : "🛸";
  }

  return (
    <section class="server-info" aria-label="Server Information" ref={view}>
      <div class="info-head">
        <div class="info-intro">
          <h2>Server Information</h2>
          <p>Review folder names, Azimuth names, ports, process IDs, versions, and runtime paths for each server.</p>
        </div>
        <div class="info-head-actions">
          <button type="button" class="small-button" onClick={openLogs}>
            Open Logs Folder
          </button>
          <InlineError text={logsError} />
          <div class="server-chooser">
            <span class="caption" id="server-chooser-caption">
              Server
            </span>
            <DropDown
              options={chooserOptions}
              value={pier}
              text={name}
              marker
              listLabel="Servers"
              captionId="server-chooser-caption"
              onChange={choose}
            />
          </div>
        </div>
      </div>

      <div class="info-ship">
        <div class="info-ship-head">
          <div class="info-picture" title={azimuth || "Urbit ship"}>
            {picture}
          </div>
          <div class="info-ship-name">
            <h3>{name}</h3>
            <p class="info-pier">{ship.pierPath}</p>
          </div>
          <span
            class="status-pill"
            style={{ color: pill.color, background: pill.background, borderColor: pill.border }}
          >
            {pill.text}
          </span>
        </div>

        <div class="info-actions">
          {shownCode ? (
            <button type="button" class="small-button" title="Click to copy access code" onClick={copyCode}>
              {codeInFull ? shownCode : "🔑 Access Code"}
            </button>
          ) : (
            <button type="button" class="small-button" title="Access code not available" disabled>
              Access code unavailable
            </button>
          )}
          <button type="button" class="small-button" disabled={!running || !shownCode} {...busyButton(recoding, recode)}>
            {recoding ? "Recoding..." : "Recode"}
          </button>
          <span class="action-with-error">
            <button
              type="button"
              class="danger-button"
              disabled={running}
              title={running ? "Stop the server before removing" : "Remove from Hollin without deleting the pier"}
              onClick={() => removeArm.click(remove)}
            >
              {removeArm.armed ? "Click again to remove" : "Remove from Hollin"}
            </button>
            <InlineError text={removeError} />
          </span>
          <span class="action-with-error">
            <button
              type="button"
              class="danger-button"
              disabled={running}
              title={running ? "Stop the server before deleting" : "Delete the pier from disk"}
              onClick={() => deleteArm.click(() => runAction(() => onDelete(pier), setDeleteError))}
            >
              {deleteArm.armed ? "Click again to delete" : "Delete pier"}
            </button>
            <InlineError text={deleteError} />
          </span>
          <button
            type="button"
            class="small-button"
            title="Run .run next to update the urbit runtime"
            {...busyButton(updating, updateRuntime)}
          >
            {updating ? "Updating…" : updated ? "Updated ✓" : "Update Runtime"}
          </button>
        </div>
        {recodeError && (
          <div class="error-box" role="alert">
            {recodeError}
          </div>
        )}
        {runtimeError && (
          <div class="error-box" role="alert">
            {runtimeError}
          </div>
        )}

        {running && (
          <div class="info-lifecycle">
            <button
              type="button"
              class="danger-button"
              data-focus-place="stop-or-restart"
              onClick={() => stopArm.click(() => runAction(() => onStop(pier), setStopError))}
            >
              {stopArm.armed ? "Click again to stop" : "Stop"}
            </button>
            <InlineError text={stopError} />
          </div>
        )}
        {(ship.status === "stopped" || (restarting && ship.status === "booting")) && (
          <div class="info-lifecycle restart-row">
            <h4>Server Memory Size (Loom)</h4>
            <LoomChoices value={loom} onChange={setLoom} />
            <span class="action-with-error">
              <button
                type="button"
                class="primary-button"
                data-focus-place="stop-or-restart"
                {...busyButton(restarting, restart)}
              >
                {restarting ? "Starting..." : "Restart"}
              </button>
              <InlineError text={restartError} />
            </span>
          </div>
        )}
      </div>

      <dl class="field-grid">
        {shipFields(ship).map(([label, value]) => (
          <div class="field-cell" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}
