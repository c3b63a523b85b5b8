// One operation's schedule in the editor: its interval, start time and switch, its last and next
// run, its status and its buttons, laid out as a card or as a table row.
import { busyButton } from "../lib/focus";
import { normalStartTime, pillClass, runTimeText, statusText, type Row } from "../lib/schedules";

export interface ScheduleRowProps {
  label: string;
  description: string;
  row: Row;
  // The schedules are loading: nothing can be changed meanwhile.
  loading: boolean;
  card: boolean;
  onEdit: (change: Partial<Row>) => void;
  onSave: () => void;
  onClear: () => void;
}

export function ScheduleRow({ label, description, row, loading, card, onEdit, onSave, onClear }: ScheduleRowProps) {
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
        onInput={(e) => onEdit({ intervalDays: e.currentTarget.valueAsNumber })}
      />
      {[1, 7].map((days) => (
        <button
          type="button"
          key={days}
          class={row.intervalDays === days ? "quick-days active" : "quick-days"}
          aria-pressed={row.intervalDays === days}
          disabled={busy}
          onClick={() => onEdit({ intervalDays: days })}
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
      onInput={(e) => onEdit({ startTime: normalStartTime(e.currentTarget.value) })}
    />
  );
  const enabled = (
    <label class="sched-switch">
      <input
        type="checkbox"
        checked={row.enabled}
        disabled={busy}
        onChange={(e) => onEdit({ enabled: e.currentTarget.checked })}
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
      <button type="button" class="primary-button" {...busyButton(busy, onSave)}>
        {row.saving ? "Saving..." : row.hasSchedule ? "Update" : "Save"}
      </button>
      <button type="button" class="small-button" disabled={!row.hasSchedule} {...busyButton(busy, onClear)}>
        {row.deleting ? "Removing..." : "Clear"}
      </button>
    </div>
  );
  const lastRun = runTimeText(row.lastRunAt);
  const nextRun = runTimeText(row.nextRunAt);

  if (card) {
    return (
      <div class="sched-card" role="group" aria-label={label}>
        <div class="sched-card-head">
          <div>
            <div class="sched-op">{label}</div>
            <div class="sched-description">{description}</div>
          </div>
          {status}
        </div>
        <div class="sched-fields">
          <div class="sched-field">
            <span class="caption">Every N days</span>
            {interval}
          </div>
          <div class="sched-field">
            <span class="caption">Start time</span>
            {start}
          </div>
          <div class="sched-field">
            <span class="caption">Enabled</span>
            {enabled}
          </div>
          <div class="sched-field">
            <span class="caption">Last run</span>
            <span>{lastRun}</span>
          </div>
          <div class="sched-field">
            <span class="caption">Next run</span>
            <span>{nextRun}</span>
          </div>
        </div>
        {actions}
      </div>
    );
  }
  return (
    <tr aria-label={label}>
      <td>
        <div class="sched-op">{label}</div>
        <div class="sched-description">{description}</div>
      </td>
      <td>{interval}</td>
      <td>{start}</td>
      <td>{enabled}</td>
      <td>{lastRun}</td>
      <td>{nextRun}</td>
      <td>{status}</td>
      <td>{actions}</td>
    </tr>
  );
}
