// One ship's maintenance schedules: a row per operation with its interval, start time and switch,
// its last and next run and its status, saved or cleared one at a time.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen } from "../bridge";
import { busyButton } from "../lib/focus";
import { useNarrow } from "../lib/narrow";
import {
  intervalToSend,
  MEMORY_OPS,
  normalStartTime,
  rowsFrom,
  type MemoryOp,
  type MemorySchedule,
  type Row,
  type Rows,
} from "../lib/schedules";
import type { ShipInfo } from "../lib/shipInfo";
import { useStillFor } from "../lib/stillFor";
import { useTimer } from "../lib/timer";
import { ScheduleRow } from "./ScheduleRow";
import "../styles/scheduler.css";

export interface MaintenanceSchedulerProps {
  ship: ShipInfo;
}

export const WIDE_FROM_PX = 1100;
export const CONFIRMATION_MS = 3000;
const NO_SCHEDULES = "No schedules set for this server.";

export function MaintenanceScheduler({ ship }: MaintenanceSchedulerProps) {
  const pier = ship.pierPath;
  const [rows, setRows] = useState<Rows>(() => rowsFrom([]));
  const [loading, setLoading] = useState(true);
  const [message, setMessage] = useState("");
  const [loadError, setLoadError] = useState("");
  // A save's or clear's confirmation outlives the loads that follow it.
  const [confirmation, setConfirmation] = useState("");
  const confirmationTimer = useTimer();
  // The editor's box is wide enough for the table from 1,100 px on.
  const { box, narrow } = useNarrow(WIDE_FROM_PX);

  // Every answer is for the pier it was asked for: once another ship is shown it is dropped, so
  // one ship's rows (and then a save of them) never land on another. Of the loads only the
  // newest is applied.
  const stillShown = useStillFor(pier);
  const newestLoad = useRef(0);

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

  const rowOf = ({ op, label, description }: (typeof MEMORY_OPS)[number]) => (
    <ScheduleRow
      key={op}
      label={label}
      description={description}
      row={rows[op]}
      loading={loading}
      card={narrow}
      onEdit={(change) => edit(op, change)}
      onSave={() => void save(op, label)}
      onClear={() => void clear(op, label)}
    />
  );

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
        <button type="button" class="small-button" disabled={!anySchedule} {...busyButton(loading, () => void clearAll())}>
          Clear all
        </button>
      </div>
      {statusLine}
      {narrow ? (
        <div class="sched-cards">{MEMORY_OPS.map(rowOf)}</div>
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
            <tbody>{MEMORY_OPS.map(rowOf)}</tbody>
          </table>
        </div>
      )}
    </div>
  );
}
