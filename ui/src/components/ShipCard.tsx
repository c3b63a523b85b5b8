// One ship in the Servers view: its picture, name and status, web interface, pier size, access
// code and nickname, the icon picker, its log and maintenance panels, and stop or restart.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen, openUrl, writeClipboard } from "../bridge";
import { normaliseLoom, type LoomValue } from "../lib/loom";
import { useSecondClick } from "../lib/secondClick";
import { displayName, type ShipInfo } from "../lib/shipInfo";
import { sizeText } from "../lib/sizeText";
import { statusLabel } from "../lib/status";
import { useRestartWait } from "../lib/restartWait";
import { useStillFor } from "../lib/stillFor";
import { useTimer } from "../lib/timer";
import { busyButton, useFocusScope } from "../lib/focus";
import { isPagePath, readIcon, writeIcon } from "../lib/iconMap";
import { type LogFeed, useLogFeed } from "../lib/logFeed";
import { sigilDataUrl, useSigil } from "../lib/sigil";
import { pageStorage } from "../lib/theme";
import { IconPicker, useIconList } from "./IconPicker";
import { InlineError } from "./InlineError";
import { LogTerminal } from "./LogTerminal";
import { LoomChoices } from "./LoomChoices";
import { MaintenanceScheduler } from "./MaintenanceScheduler";
import { MemoryOpsPanel } from "./MemoryOpsPanel";
import "../styles/card.css";

export const CODE_SHOWN_MS = 15_000;
// A request whose code has not come by then is given up, so the user can ask again.
export const CODE_WAIT_MS = 60_000;
export const CODE_WAIT_TEXT = "The access code did not arrive within 60 seconds. Try again.";
export const SIGIL_SIZE = 108;
export const NICKNAME_MAX = 80;

export interface ShipCardProps {
  ship: ShipInfo;
  // This ship's log buffer, which the log box follows by itself.
  logs: LogFeed;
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

interface SizePayload {
  pierPath?: unknown;
  pierSizeBytes?: unknown;
}

export function ShipCard({ ship, logs, onStop, onRestart }: ShipCardProps) {
  const pierPath = ship.pierPath;
  const azimuthName = ship.azimuthName ?? "";
  const accessCode = ship.accessCode ?? "";
  const running = ship.status === "running";

  // Answers are applied only while this view shows the pier they were asked for.
  const stillFor = useStillFor(pierPath);
  const [storage] = useState(pageStorage);

  const [panel, setPanel] = useState<Panel>(null);
  const cardRef = useRef<HTMLElement>(null);
  useFocusScope(cardRef);

  // ---- access code ----
  const [codeShown, setCodeShown] = useState(false);
  const [requestingCode, setRequestingCode] = useState(false);
  const [codeError, setCodeError] = useState("");
  const codeShownTimer = useTimer();
  const codeWaitTimer = useTimer();
  // Each request's number; a request that has ended some other way drops its late answer.
  const codeRequest = useRef(0);

  const endCodeRequest = () => {
    codeRequest.current++;
    codeWaitTimer.clear();
    setRequestingCode(false);
  };
  useEffect(() => {
    if (accessCode || !running) {
      endCodeRequest();
      setCodeError("");
    }
  }, [accessCode, running]);
  useEffect(() => {
    endCodeRequest();
    setCodeError("");
  }, [pierPath]);

  const requestCode = () => {
    if (requestingCode) return;
    const request = ++codeRequest.current;
    const pier = pierPath;
    const current = () => stillFor(pier) && codeRequest.current === request;
    setCodeError("");
    setRequestingCode(true);
    codeWaitTimer.start(CODE_WAIT_MS, () => {
      if (!current()) return;
      endCodeRequest();
      setCodeError(CODE_WAIT_TEXT);
    });
    invoke("request_access_code", { pierPath: pier }).catch((e) => {
      if (!current()) return;
      endCodeRequest();
      setCodeError(errorText(e));
    });
  };

  const copyCode = () => {
    writeClipboard(accessCode).catch((e) => console.error("Copying the access code failed:", e));
    setCodeShown(true);
    codeShownTimer.start(CODE_SHOWN_MS, () => setCodeShown(false));
  };

  // ---- web interface ----
  const [openError, setOpenError] = useState("");
  useEffect(() => setOpenError(""), [pierPath]);
  const openLandscape = (url: string) => {
    const pier = pierPath;
    setOpenError("");
    openUrl(url).catch((e) => {
      console.error("Opening the web interface failed:", e);
      if (stillFor(pier)) setOpenError(errorText(e));
    });
  };

  // ---- pier size ----
  const [pierSize, setPierSize] = useState<number | null>(ship.pierSizeBytes ?? null);
  const [refreshingSize, setRefreshingSize] = useState(false);
  useEffect(() => setPierSize(ship.pierSizeBytes ?? null), [ship.pierSizeBytes, pierPath]);
  useEffect(
    () =>
      listen<SizePayload>("ship-size-updated", (payload) => {
        if (payload?.pierPath !== pierPath) return;
        if (typeof payload.pierSizeBytes === "number") setPierSize(payload.pierSizeBytes);
        setRefreshingSize(false);
      }),
    [pierPath],
  );

  const refreshSize = () => {
    const pier = pierPath;
    setRefreshingSize(true);
    invoke<unknown>("refresh_ship_size_command", { pierPath: pier }).then(
      (size) => {
        if (!stillFor(pier)) return;
        if (typeof size === "number") setPierSize(size);
        setRefreshingSize(false);
      },
      (e) => {
        console.error("refresh_ship_size_command failed:", e);
        if (stillFor(pier)) setRefreshingSize(false);
      },
    );
  };

  // ---- nickname ----
  const recordNickname = ship.nickname ?? "";
  const [editing, setEditing] = useState(false);
  const [nicknameInput, setNicknameInput] = useState(recordNickname);
  const [savingNickname, setSavingNickname] = useState(false);
  const [nicknameError, setNicknameError] = useState("");
  // The caret goes into the field as the editor opens, so typing goes there and not to the button.
  const nicknameField = useRef<HTMLInputElement>(null);
  const editButton = useRef<HTMLButtonElement>(null);
  const editor = useRef<HTMLFormElement>(null);
  // Set when the editor closes with focus in it: focus then goes back to the button that opened
  // it, as the editor's controls go.
  const focusBack = useRef(false);
  // The editor's control that had focus as a save began. Save is disabled while the save runs,
  // and the engine then drops focus to the page: it is still the editor's to give back.
  const savedFrom = useRef<HTMLElement | null>(null);
  const focusInEditor = () => {
    const at = document.activeElement;
    return !!(editor.current && at && editor.current.contains(at));
  };
  // Focus that went nowhere of the user's choosing.
  const focusDropped = () => {
    const at = document.activeElement;
    return !at || at === document.body;
  };
  const closeEditor = () => {
    if (focusInEditor() || (savedFrom.current && focusDropped())) focusBack.current = true;
    savedFrom.current = null;
    setEditing(false);
  };
  useEffect(() => {
    if (editing) nicknameField.current?.focus();
    else if (focusBack.current) editButton.current?.focus();
    focusBack.current = false;
  }, [editing]);
  // A failed save leaves the editor open: focus goes back to the control it left.
  useEffect(() => {
    if (savingNickname || !savedFrom.current) return;
    const from = savedFrom.current;
    savedFrom.current = null;
    if (focusDropped() && from.isConnected) from.focus();
  }, [savingNickname]);

  useEffect(() => {
    closeEditor();
    setNicknameInput(recordNickname);
    setNicknameError("");
  }, [recordNickname, pierPath]);

  const toggleEditor = () => {
    setEditing(!editing);
    setNicknameInput(recordNickname);
    setNicknameError("");
  };
  // Cancel, or Escape in the editor as in the dialogs; focus goes back to the button that opened it.
  const cancelEdit = () => {
    setEditing(false);
    setNicknameInput(recordNickname);
    setNicknameError("");
    editButton.current?.focus();
  };
  const saveNickname = () => {
    if (savingNickname) return;
    const pier = pierPath;
    savedFrom.current = focusInEditor() ? (document.activeElement as HTMLElement) : null;
    setSavingNickname(true);
    setNicknameError("");
    invoke("set_server_nickname", { pierPath: pier, nickname: nicknameInput }).then(
      () => {
        if (!stillFor(pier)) return;
        setSavingNickname(false);
        closeEditor();
      },
      (e) => {
        if (!stillFor(pier)) return;
        setSavingNickname(false);
        setNicknameError(errorText(e));
      },
    );
  };

  // ---- picture: custom icon, else sigil ----
  // The record's icon, else the one kept for this pier; taken at once, so the card is drawn once.
  const [iconPath, setIconPath] = useState(() => (ship.shipIcon ?? "").trim() || readIcon(storage, pierPath));
  const [pickerOpen, setPickerOpen] = useState(false);
  const iconButton = useRef<HTMLButtonElement>(null);
  const iconList = useIconList();
  useEffect(() => {
    const recordIcon = (ship.shipIcon ?? "").trim();
    if (recordIcon) {
      setIconPath(recordIcon);
      writeIcon(storage, pierPath, recordIcon);
    } else {
      setIconPath(readIcon(storage, pierPath));
    }
  }, [ship.shipIcon, pierPath]);

  const openPicker = () => {
    setPickerOpen(true);
    if (iconList.icons.length === 0 && !iconList.loading) iconList.load();
  };
  const chooseIcon = (chosen: string) => {
    const path = chosen.trim();
    setPickerOpen(false);
    setIconPath(path);
    writeIcon(storage, pierPath, path);
    invoke("set_ship_icon", { pierPath, shipIcon: path }).catch((e) => console.error("set_ship_icon failed:", e));
  };

  // ---- stop and restart ----
  const [loom, setLoom] = useState<LoomValue>(() => normaliseLoom(ship.loomSize));
  const [restarting, setRestarting] = useRestartWait(pierPath, ship.status);
  const [actionError, setActionError] = useState("");
  const stop = useSecondClick();
  useEffect(() => setLoom(normaliseLoom(ship.loomSize)), [ship.loomSize, pierPath]);
  useEffect(() => setActionError(""), [pierPath]);

  const runAction = async (run: () => Promise<string | null>) => {
    const pier = pierPath;
    setActionError("");
    const error = await run();
    if (!stillFor(pier)) return undefined;
    if (error !== null) setActionError(error);
    return error;
  };

  // A failed restart shows its error and lets the user try again.
  const restart = async () => {
    setRestarting(true);
    const error = await runAction(() => onRestart(loom));
    if (error != null) setRestarting(false);
  };

  const label = statusLabel(ship.status);
  const name = displayName(ship);
  const nicknameShown = recordNickname.trim() !== "";

  let codeButton;
  if (accessCode) {
    codeButton = (
      <button type="button" class="small-button code-button" title="Click to copy access code" onClick={copyCode}>
        {codeShown ? accessCode : "🔑 Access Code"}
      </button>
    );
  } else if (running) {
    codeButton = (
      <button
        type="button"
        class="small-button code-button"
        title="Request the access code from dojo"
        {...busyButton(requestingCode, requestCode)}
      >
        {requestingCode ? "Getting..." : "Get Access Code"}
      </button>
    );
  } else {
    codeButton = (
      <button type="button" class="small-button code-button" title="Access code not yet available" disabled>
        🔑 Access Code
      </button>
    );
  }

  return (
    <article class="ship-card" aria-label={name} ref={cardRef}>
      <div class="ship-card-head">
        <ShipPicture pierPath={pierPath} azimuthName={azimuthName} iconPath={iconPath} />
        <div class="ship-title">
          <div class="ship-name-row">
            <h3 class="ship-name">{name}</h3>
            <button
              type="button"
              ref={editButton}
              class="small-button"
              data-focus-place="nickname"
              title="Edit nickname"
              aria-label="Edit nickname"
              aria-expanded={editing}
              onClick={toggleEditor}
            >
              ...
            </button>
          </div>
          {nicknameShown && azimuthName ? <div class="ship-azimuth">{azimuthName}</div> : null}
          {nicknameError ? (
            <div class="error-box" role="alert">
              {nicknameError}
            </div>
          ) : null}
        </div>
        <span class="ship-status" style={{ color: label.color }}>
          {label.text}
        </span>
      </div>

      {editing && (
        <form
          ref={editor}
          class="nickname-editor"
          onSubmit={(e) => {
            e.preventDefault();
            saveNickname();
          }}
          onKeyDown={(e) => {
            if (e.key !== "Escape" || savingNickname) return;
            e.preventDefault();
            cancelEdit();
          }}
        >
          <input
            ref={nicknameField}
            type="text"
            class="nickname-input"
            placeholder="Server nickname"
            aria-label="Server nickname"
            maxLength={NICKNAME_MAX}
            data-focus-place="nickname"
            value={nicknameInput}
            onInput={(e) => setNicknameInput((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="primary-button" disabled={savingNickname} data-focus-place="nickname">
            {savingNickname ? "Saving..." : "Save"}
          </button>
          <button
            type="button"
            class="small-button"
            disabled={savingNickname}
            onClick={cancelEdit}
            data-focus-place="nickname"
          >
            Cancel
          </button>
        </form>
      )}

      <div class="ship-facts">
        {running && ship.url ? (
          <span class="action-with-error">
            <button type="button" class="primary-button" onClick={() => openLandscape(ship.url!)}>
              Open Landscape →
            </button>
            <InlineError text={openError} />
          </span>
        ) : (
          <span class="ship-web-note">{ship.status === "booting" ? "Waiting for web interface…" : "Not running"}</span>
        )}
        <span class="ship-size">
          <span>Pier size {pierSize == null ? "--" : sizeText(pierSize)}</span>
          <button
            type="button"
            class="small-button"
            title="Refresh pier size"
            {...busyButton(refreshingSize, refreshSize)}
          >
            {refreshingSize ? "Refreshing..." : "Refresh"}
          </button>
        </span>
        {codeButton}
        <button type="button" class="small-button" title="Choose ship icon" ref={iconButton} onClick={openPicker}>
          Icon
        </button>
      </div>
      {codeError ? (
        <div class="error-box" role="alert">
          {codeError}
        </div>
      ) : null}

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
      {panel === "terminal" && <ShipLog feed={logs} />}
      {panel === "memoryManager" && <MemoryOpsPanel ship={ship} />}
      {panel === "memoryScheduler" && (
        <div class="scheduler-panel">
          <MaintenanceScheduler ship={ship} />
        </div>
      )}

      <div class="ship-card-foot">
        {running && (
          <button
            type="button"
            class="danger-button"
            data-focus-place="stop-or-restart"
            onClick={() => stop.click(() => void runAction(onStop))}
          >
            {stop.armed ? "Click again to stop" : "Stop"}
          </button>
        )}
        {(ship.status === "stopped" || (restarting && ship.status === "booting")) && (
          <div class="restart-row">
            <h4>Server Memory Size (Loom)</h4>
            <LoomChoices value={loom} onChange={setLoom} />
            <button
              type="button"
              class="primary-button"
              data-focus-place="stop-or-restart"
              {...busyButton(restarting, () => void restart())}
            >
              {restarting ? "Starting..." : "Restart"}
            </button>
          </div>
        )}
        {actionError ? (
          <div class="error-box" role="alert">
            {actionError}
          </div>
        ) : null}
      </div>

      {pickerOpen && (
        <IconPicker
          list={iconList}
          currentIcon={iconPath}
          onChoose={chooseIcon}
          onClose={() => setPickerOpen(false)}
          opener={iconButton}
        />
      )}
    </article>
  );
}

// The card's log box, a view of its own: a batch of lines draws the box and leaves the card alone.
function ShipLog({ feed }: { feed: LogFeed }) {
  const log = useLogFeed(feed);
  return <LogTerminal lines={log.lines} first={log.first} />;
}

const logSigilError = (e: unknown) => console.error("render_sigil failed:", e);

interface ShipPictureProps {
  pierPath: string;
  azimuthName: string;
  iconPath: string;
}

// The picture box: the custom icon, else the sigil, else a glyph. A view of its own, so that the
// sigil's answer or a failed icon draws the picture again and not the whole card.
function ShipPicture({ pierPath, azimuthName, iconPath }: ShipPictureProps) {
  const sigil = useSigil(azimuthName, pierPath, SIGIL_SIZE, logSigilError);
  const [iconFailed, setIconFailed] = useState(false);
  useEffect(() => setIconFailed(false), [iconPath, pierPath]);

  let picture;
  if (iconPath && !iconFailed && isPagePath(iconPath)) {
    picture = (
      <img
        src={encodeURI(iconPath)}
        alt={azimuthName ? `${azimuthName} custom icon` : "Custom ship icon"}
        width={45}
        height={45}
        onError={() => setIconFailed(true)}
      />
    );
  } else if (sigil.svg) {
    picture = (
      <img
        src={sigilDataUrl(sigil.svg)}
        alt={azimuthName ? `${azimuthName} sigil` : "Urbit ship sigil"}
        width={45}
        height={45}
      />
    );
  } else {
    picture = <span class="ship-picture-text">{sigil.loading ? "..." : "🛸"}</span>;
  }
  return (
    <div class="ship-picture" title={azimuthName || "Urbit ship"}>
      {picture}
    </div>
  );
}
