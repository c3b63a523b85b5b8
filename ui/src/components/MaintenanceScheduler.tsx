// One ship's maintenance schedules: a row per operation with its interval, start time and switch,
// its last and next run and its status, saved or cleared one at a time.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen } from "../bridge";
import type { ShipInfo } from "../lib/shipInfo";
import { useTimer } from "../lib/timer";
import "../styles/scheduler.css";

export interface MaintenanceSchedulerProps {
  ship: ShipInfo;
}

export type MemoryOp = "pack" | "meld" | "roll" | "chop";

export const MEMORY_OPS: ReadonlyArray<{ op: MemoryOp; label: string; description: string }> = [
  { op: "pack", label: "Pack", description: "Compact loom memory" },
  { op: "meld", label: "Meld", description: "Deduplicate loom data" },
  { op: "roll", label: "Roll", description: "Compact event log" },
  { op: "chop", label: "Chop", description: "Trim old snapshots" },
];

// A stored schedule as get_memory_schedules_for_ship answers it.
interface MemorySchedule {
  op?: unknown;
  intervalDays?: unknown;
  enabled?: unknown;
  startTime?: unknown;
  lastRunAt?: unknown;
  nextRunAt?: unknown;
  lastStatus?: unknown;
  lastError?: unknown;
  running?: unknown;
}

interface Row {
  intervalDays: number;
  enabled: boolean;
  startTime: string;
  hasSchedule: boolean;
  saving: boolean;
  deleting: boolean;
  lastRunAt: number | null;
  nextRunAt: number | null;
  lastStatus: string | null;
  lastError: string;
  running: boolean;
  error: string;
}

type Rows = Record<MemoryOp, Row>;

// What a row offers while the ship has no schedule for its op.
const UNSAVED: Row = {
  intervalDays: 7,
  enabled: true,
  startTime: "03:00",
  hasSchedule: false,
  saving: false,
  deleting: false,
  lastRunAt: null,
  nextRunAt: null,
  lastStatus: null,
  lastError: "",
  running: false,
  error: "",
};

export const WIDE_FROM_PX = 1100;
export const CONFIRMATION_MS = 3000;
const NO_SCHEDULES = "No schedules set for this server.";

const pad2 = (n: number) => String(n).padStart(2, "0");

// "7:05" -> "07:05"; anything that is not an hour 0-23 and a two-digit minute 0-59 -> "03:00".
export function normalStartTime(text: unknown): string {
  const m = typeof text === "string" ? /^(\d{1,2}):(\d{2})$/.exec(text) : null;
  if (!m) return "03:00";
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return "03:00";
  return `${pad2(hour)}:${pad2(minute)}`;
}

// The interval a save sends: a whole number of at least 1.
function intervalToSend(value: number): number {
  const n = Number.isNaN(value) || value === 0 ? 1 : Math.floor(value);
  return n < 1 ? 1 : n;
}

// Unix seconds as the month, day, hour and minute in the user's locale and time zone.
function runTimeText(seconds: number | null): string {
  if (!seconds) return "--";
  return new Date(seconds * 1000).toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}

const numberOrNull = (v: unknown) => (typeof v === "number" ? v : null);

function rowsFrom(list: MemorySchedule[]): Rows {
  const rows = Object.fromEntries(MEMORY_OPS.map(({ op }) => [op, { ...UNSAVED }])) as Rows;
  for (const s of list) {
    const known = MEMORY_OPS.find((o) => o.op === s?.op);
    if (!known) continue;
    const op = known.op;
    const lastStatus = typeof s.lastStatus === "string" ? s.lastStatus : null;
    const lastError = typeof s.lastError === "string" ? s.lastError : "";
    rows[op] = {
      ...UNSAVED,
      intervalDays: typeof s.intervalDays === "number" ? s.intervalDays : UNSAVED.intervalDays,
      enabled: typeof s.enabled === "boolean" ? s.enabled : UNSAVED.enabled,
      startTime: normalStartTime(s.startTime),
      hasSchedule: true,
      lastRunAt: numberOrNull(s.lastRunAt),
      nextRunAt: numberOrNull(s.nextRunAt),
      lastStatus,
      lastError,
      running: s.running === true,
      error: lastStatus === "error" ? lastError : "",
    };
  }
  return rows;
}

function statusText(row: Row): string {
  if (!row.hasSchedule) return "Not set";
  if (row.running) return "Running";
  switch (row.lastStatus) {
    case "success":
      return "Healthy";
    case "waiting":
      return "Waiting";
    case "error":
      return "Error";
    default:
      return "Saved";
  }
}

function pillClass(row: Row): string {
  if (row.running) return "sched-pill pill-running";
  switch (row.lastStatus) {
    case "success":
      return "sched-pill pill-success";
    case "waiting":
      return "sched-pill pill-waiting";
    case "error":
      return "sched-pill pill-error";
    default:
      return row.hasSchedule ? "sched-pill" : "sched-pill pill-unset";
  }
}

// The editor's box is wide enough for the table from 1,100 px on.
function useNarrow() {
  const box = useRef<HTMLDivElement>(null);
  const [narrow, setNarrow] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setNarrow(el.getBoundingClientRect().width < WIDE_FROM_PX);
    measure();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);
  return { box, narrow };
}

export function MaintenanceScheduler({ ship }: MaintenanceSchedulerProps) {
  const pier = ship.pierPath;
  const [rows, setRows] = useState<Rows>(() => rowsFrom([]));
  const [loading, setLoading] = useState(true);
  const [message, setMessage] = useState("");
  const [loadError, setLoadError] = useState("");
  // A save's or clear's confirmation outlives the loads that follow it.
  const [confirmation, setConfirmation] = useState("");
  const confirmationTimer = useTimer();
  const { box, narrow } = useNarrow();

  // Every answer is for the pier it was asked for: once another ship is shown it is dropped, so
  // one ship's rows (and then a save of them) never land on another. Of the loads only the
  // newest is applied.
  const shown = useRef(pier);
  shown.current = pier;
  const newestLoad = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const stillShown = (p: string) => live.current && shown.current === p;

  const confirm = (text: string) => {
    setConfirmation(text);
    confirmationTimer.start(CONFIRMATION_MS, () => setConfirmation(""));
  };
  const dismissConfirmation = () => {
    confirmationTimer.clear();
    setConfirmation("");
  };

  const load = async (p: string) => {
    const seq = ++newestLoad.current;
    setLoading(true);
    setLoadError("");
    let list: MemorySchedule[];
    try {
      const answer = await invoke<MemorySchedule[]>("get_memory_schedules_for_ship", { pierPath: p });
      list = Array.isArray(answer) ? answer : [];
    } catch (e) {
      if (!stillShown(p) || seq !== newestLoad.current) return;
      setLoadError(errorText(e));
      setMessage("");
      setLoading(false);
      return;
    }
    if (!stillShown(p) || seq !== newestLoad.current) return;
    setRows(rowsFrom(list));
    setMessage(list.length === 0 ? NO_SCHEDULES : "");
    setLoading(false);
  };

  useEffect(() => {
    dismissConfirmation();
    void load(pier);
    return listen<{ pierPath?: unknown }>("memory-schedule-updated", (payload) => {
      if (payload?.pierPath === pier) void load(pier);
    });
  }, [pier]);

  const patch = (op: MemoryOp, change: Partial<Row>) =>
    setRows((prev) => ({ ...prev, [op]: { ...prev[op], ...change } }));

  const edit = (op: MemoryOp, change: Partial<Row>) => {
    dismissConfirmation();
    patch(op, { ...change, error: "" });
  };

  const save = async (op: MemoryOp, label: string) => {
    const row = rows[op];
    const intervalDays = intervalToSend(row.intervalDays);
    const startTime = normalStartTime(row.startTime);
    dismissConfirmation();
    setLoadError("");
    setMessage("");
    patch(op, { intervalDays, startTime, saving: true, lastError: "", error: "" });
    try {
      await invoke("set_memory_schedule", {
        schedule: { pierPath: pier, op, intervalDays, enabled: row.enabled, startTime },
      });
    } catch (e) {
      if (!stillShown(pier)) return;
      const text = errorText(e);
      patch(op, { saving: false, lastStatus: "error", lastError: text, error: text });
      return;
    }
    if (!stillShown(pier)) return;
    patch(op, { saving: false });
    confirm(`${label} schedule saved.`);
    void load(pier);
  };

  const clear = async (op: MemoryOp, label: string) => {
    dismissConfirmation();
    setLoadError("");
    setMessage("");
    patch(op, { deleting: true, lastError: "", error: "" });
    try {
      await invoke("clear_memory_schedule", { pierPath: pier, op });
    } catch (e) {
      if (!stillShown(pier)) return;
      const text = errorText(e);
      patch(op, { deleting: false, lastStatus: "error", lastError: text, error: text });
      return;
    }
    if (!stillShown(pier)) return;
    patch(op, { deleting: false });
    confirm(`${label} schedule removed.`);
    void load(pier);
  };

  const clearAll = async () => {
    dismissConfirmation();
    setLoading(true);
    setLoadError("");
    setMessage("");
    try {
      await invoke("clear_all_memory_schedules_for_ship", { pierPath: pier });
    } catch (e) {
      if (!stillShown(pier)) return;
      setLoadError(errorText(e));
      setLoading(false);
      return;
    }
    if (!stillShown(pier)) return;
    confirm("All schedules removed for this server.");
    void load(pier);
  };

  const anySchedule = MEMORY_OPS.some(({ op }) => rows[op].hasSchedule);

  let statusLine = null;
  if (confirmation && !loadError) {
    statusLine = <p class="sched-line sched-ok">{confirmation}</p>;
  } else if (loading) {
    statusLine = <p class="sched-line">Loading schedules...</p>;
  } else if (message && !loadError) {
    statusLine = <p class="sched-line sched-ok">{message}</p>;
  } else if (loadError) {
    statusLine = (
      <p class="sched-line sched-error" role="alert">
        {loadError}
      </p>
    );
  }

  // The pieces of one row, laid out as a table row or as a card.
  const parts = (op: MemoryOp, label: string) => {
    const row = rows[op];
    const busy = loading || row.saving || row.deleting;
    const interval = (
      <div class="sched-interval">
        <input
          type="number"
          min={1}
          step={1}
          aria-label="Every N days"
          disabled={busy}
          value={Number.isNaN(row.intervalDays) ? "" : String(row.intervalDays)}
          onInput={(e) => edit(op, { intervalDays: e.currentTarget.valueAsNumber })}
        />
        {[1, 7].map((days) => (
          <button
            type="button"
            key={days}
            class={row.intervalDays === days ? "quick-days active" : "quick-days"}
            aria-pressed={row.intervalDays === days}
            disabled={busy}
            onClick={() => edit(op, { intervalDays: days })}
          >
            {days}d
          </button>
        ))}
      </div>
    );
    const start = (
      <input
        type="time"
        step={60}
        aria-label="Start time"
        disabled={busy}
        value={row.startTime}
        onInput={(e) => edit(op, { startTime: normalStartTime(e.currentTarget.value) })}
      />
    );
    const enabled = (
      <label class="sched-switch">
        <input
          type="checkbox"
          checked={row.enabled}
          disabled={busy}
          onChange={(e) => edit(op, { enabled: e.currentTarget.checked })}
        />
        {row.enabled ? "Active" : "Paused"}
      </label>
    );
    const status = (
      <div class="sched-status">
        <span class={pillClass(row)}>{statusText(row)}</span>
        {row.lastError && !row.error && <span class="sched-row-error">{row.lastError}</span>}
        {row.error && (
          <span class="sched-row-error" role="alert">
            {row.error}
          </span>
        )}
      </div>
    );
    const actions = (
      <div class="sched-actions">
        <button type="button" class="primary-button" disabled={busy} onClick={() => void save(op, label)}>
          {row.saving ? "Saving..." : row.hasSchedule ? "Update" : "Save"}
        </button>
        <button
          type="button"
          class="small-button"
          disabled={busy || !row.hasSchedule}
          onClick={() => void clear(op, label)}
        >
          {row.deleting ? "Removing..." : "Clear"}
        </button>
      </div>
    );
    return {
      interval,
      start,
      enabled,
      status,
      actions,
      lastRun: runTimeText(row.lastRunAt),
      nextRun: runTimeText(row.nextRunAt),
    };
  };

  return (
    <div class="maintenance-scheduler" ref={box}>
      <h3 class="sched-title">Memory Scheduler</h3>
      <div class="sched-header">
        <div>
          <h4>Maintenance by operation</h4>
          <p class="sched-ship">
            {ship.name} - {ship.pierPath}
          </p>
        </div>
        <button type="button" class="small-button" disabled={!anySchedule || loading} onClick={() => void clearAll()}>
          Clear all
        </button>
      </div>
      {statusLine}
      {narrow ? (
        <div class="sched-cards">
          {MEMORY_OPS.map(({ op, label, description }) => {
            const p = parts(op, label);
            return (
              <div class="sched-card" role="group" aria-label={label} key={op}>
                <div class="sched-card-head">
                  <div>
                    <div class="sched-op">{label}</div>
                    <div class="sched-description">{description}</div>
                  </div>
                  {p.status}
                </div>
                <div class="sched-fields">
                  <div class="sched-field">
                    <span class="caption">Every N days</span>
                    {p.interval}
                  </div>
                  <div class="sched-field">
                    <span class="caption">Start time</span>
                    {p.start}
                  </div>
                  <div class="sched-field">
                    <span class="caption">Enabled</span>
                    {p.enabled}
                  </div>
                  <div class="sched-field">
                    <span class="caption">Last run</span>
                    <span>{p.lastRun}</span>
                  </div>
                  <div class="sched-field">
                    <span class="caption">Next run</span>
                    <span>{p.nextRun}</span>
                  </div>
                </div>
                {p.actions}
              </div>
            );
          })}
        </div>
      ) : (
        <div class="sched-table-box">
          <table class="sched-table">
            <thead>
              <tr>
                {["Operation", "Every N days", "Start time", "Enabled", "Last run", "Next run", "Status", "Actions"].map(
                  (h) => (
                    <th key={h}>{h}</th>
                  ),
                )}
              </tr>
            </thead>
            <tbody>
              {MEMORY_OPS.map(({ op, label, description }) => {
                const p = parts(op, label);
                return (
                  <tr key={op} aria-label={label}>
                    <td>
                      <div class="sched-op">{label}</div>
                      <div class="sched-description">{description}</div>
                    </td>
                    <td>{p.interval}</td>
                    <td>{p.start}</td>
                    <td>{p.enabled}</td>
                    <td>{p.lastRun}</td>
                    <td>{p.nextRun}</td>
                    <td>{p.status}</td>
                    <td>{p.actions}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
