// One ship's maintenance schedules as the schedule editor holds them: the operations, a row per
// operation built from the stored list, and the texts a row shows.

export type MemoryOp = "pack" | "meld" | "roll" | "chop";

export const MEMORY_OPS: ReadonlyArray<{ op: MemoryOp; label: string; description: string }> = [
  { op: "pack", label: "Pack", description: "Compact loom memory" },
  { op: "meld", label: "Meld", description: "Deduplicate loom data" },
  { op: "roll", label: "Roll", description: "Compact event log" },
  { op: "chop", label: "Chop", description: "Trim old snapshots" },
];

// A stored schedule as get_memory_schedules_for_ship answers it.
export interface MemorySchedule {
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

export interface Row {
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

export type Rows = Record<MemoryOp, Row>;

// What a row offers while the ship has no schedule for its op.
export const UNSAVED: Row = {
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
export function intervalToSend(value: number): number {
  const n = Number.isNaN(value) || value === 0 ? 1 : Math.floor(value);
  return n < 1 ? 1 : n;
}

// Unix seconds as the month, day, hour and minute in the user's locale and time zone.
export function runTimeText(seconds: number | null): string {
  if (!seconds) return "--";
  return new Date(seconds * 1000).toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}

const numberOrNull = (v: unknown) => (typeof v === "number" ? v : null);

// A row for every op: the stored schedule where there is one, else the unsaved defaults.
export function rowsFrom(list: MemorySchedule[]): Rows {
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

export function statusText(row: Row): string {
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

export function pillClass(row: Row): string {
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
