// Maintenance now: pack, meld, roll and chop of one ship's pier, and its runtime update. Each
// command answers once its job has started; the job's end comes later as an event, whoever
// started it (a schedule, the server information view, this panel).
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen } from "../bridge";
import { busyButton } from "../lib/focus";
import type { MemoryOp } from "../lib/schedules";
import type { ShipInfo } from "../lib/shipInfo";
import { useStillFor } from "../lib/stillFor";
import { useTimer } from "../lib/timer";
import "../styles/memory-ops.css";

export const DONE_MS = 2_500;
export const ERROR_MS = 6_000;

export type OpId = MemoryOp;
export type JobState = "idle" | "running" | "done" | "error";

export const OPS: ReadonlyArray<{
  id: OpId;
  label: string;
  command: string;
  description: string;
  detail: string;
  accent: "amber" | "indigo";
}> = [
  { id: "pack", label: "Pack", command: "pack_ship", description: "Compact loom memory", detail: "Stops & restarts server", accent: "amber" },
  { id: "meld", label: "Meld", command: "meld_ship", description: "Deduplicate loom data", detail: "Stops & restarts server", accent: "amber" },
  { id: "roll", label: "Roll", command: "roll_ship", description: "Compact event log", detail: "Stops & restarts server", accent: "indigo" },
  { id: "chop", label: "Chop", command: "chop_ship", description: "Trim old snapshots", detail: "Run after roll — stops & restarts", accent: "indigo" },
];

const MARKS: Record<Exclude<JobState, "idle">, string> = { running: "⟳ ", done: "✓ ", error: "✗ " };

interface DonePayload {
  pier_path?: unknown;
  success?: unknown;
  op?: unknown;
  error?: unknown;
}

// One status line: its state and message, and the return to idle after an outcome. Entering any
// state cancels a pending return, so an earlier outcome's delay never ends a later run.
function useJob(onIdle: () => void) {
  const [state, setState] = useState<JobState>("idle");
  const [message, setMessage] = useState("");
  // The state as last set, for clicks that come before the next render.
  const current = useRef<JobState>("idle");
  const timer = useTimer();
  const idle = useRef(onIdle);
  idle.current = onIdle;

  const enter = (next: JobState, text: string) => {
    timer.clear();
    current.current = next;
    setState(next);
    setMessage(text);
    if (next !== "done" && next !== "error") return;
    timer.start(next === "done" ? DONE_MS : ERROR_MS, () => {
      current.current = "idle";
      setState("idle");
      if (next === "done") setMessage("");
      idle.current();
    });
  };
  return { state, message, current, enter };
}

function StatusLine({ state, message }: { state: JobState; message: string }) {
  if (state === "idle") return null;
  return (
    <div class={`job-status job-${state}`} role="status">
      {MARKS[state]}
      {message}
    </div>
  );
}

function failureText(error: unknown, fallback: string): string {
  return typeof error === "string" && error !== "" ? error : fallback;
}

export interface MemoryOpsPanelProps {
  ship: ShipInfo;
}

export function MemoryOpsPanel({ ship }: MemoryOpsPanelProps) {
  const pierPath = ship.pierPath;
  const [active, setActive] = useState<OpId | null>(null);
  const op = useJob(() => setActive(null));
  const update = useJob(() => {});

  // Answers are applied only while this view shows the pier they were asked for.
  const stillFor = useStillFor(pierPath);

  useEffect(() => {
    const stops = [
      listen<DonePayload>("memory-op-done", (p) => {
        if (p?.pier_path !== pierPath) return;
        if (p.success === true) op.enter("done", `${String(p.op ?? "")} complete - restart requested.`);
        else op.enter("error", failureText(p.error, "Operation failed"));
      }),
      listen<DonePayload>("runtime-update-done", (p) => {
        if (p?.pier_path !== pierPath) return;
        if (p.success === true) update.enter("done", "Runtime update complete — restarting.");
        else update.enter("error", failureText(p.error, "Runtime update failed"));
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [pierPath]);

  const runOp = (id: OpId) => {
    if (op.current.current === "running") return;
    const entry = OPS.find((o) => o.id === id)!;
    const pier = pierPath;
    setActive(id);
    op.enter("running", `Stopping server and running ${entry.label}…`);
    invoke(entry.command, { pierPath: pier }).catch((e) => {
      if (stillFor(pier)) op.enter("error", errorText(e));
    });
  };

  const runUpdate = () => {
    if (op.current.current === "running" || update.current.current === "running") return;
    const pier = pierPath;
    update.enter("running", "Stopping server and running runtime update…");
    invoke("runtime_update", { pierPath: pier }).catch((e) => {
      if (stillFor(pier)) update.enter("error", errorText(e));
    });
  };

  const opRunning = op.state === "running";
  const updateRunning = update.state === "running";

  return (
    <section class="memory-ops" aria-label="Memory Management">
      <h4 class="memory-ops-heading">Memory Management</h4>
      <StatusLine state={op.state} message={op.message} />
      <div class="memory-ops-grid">
        {OPS.map((o) => {
          const isActive = active === o.id;
          const classes = ["op-card", `accent-${o.accent}`];
          if (isActive) classes.push("active");
          if (opRunning && !isActive) classes.push("dimmed");
          return (
            <div class={classes.join(" ")} role="group" aria-label={o.label} key={o.id}>
              <div class="op-card-label">{o.label}</div>
              <div class="op-card-description">{o.description}</div>
              <div class="op-card-detail">{o.detail}</div>
              <button
                type="button"
                class="small-button"
                disabled={opRunning && !isActive}
                {...busyButton(opRunning && isActive, () => runOp(o.id))}
              >
                {isActive && opRunning ? "…" : "Run"}
              </button>
            </div>
          );
        })}
      </div>
      <p class="memory-ops-note">
        All ops stop the server, run the binary, then restart automatically in the backend. Check the terminal for
        progress. Run chop after roll.
      </p>
      <hr />
      <h4 class="memory-ops-heading">Runtime Update</h4>
      <StatusLine state={update.state} message={update.message} />
      <div
        class={["op-card", "update-card", updateRunning ? "active" : "", opRunning && !updateRunning ? "dimmed" : ""]
          .filter(Boolean)
          .join(" ")}
        role="group"
        aria-label="Update Runtime"
      >
        <div class="op-card-label">Update Runtime</div>
        <div class="op-card-description">Download and install new urbit runtime</div>
        <div class="op-card-detail">Stops &amp; restarts server</div>
        <button type="button" class="small-button" disabled={opRunning} {...busyButton(updateRunning, runUpdate)}>
          {updateRunning ? "…" : "Run"}
        </button>
      </div>
    </section>
  );
}
