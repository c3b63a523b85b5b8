// The Scheduler view: a choice of ship and that ship's schedule editor.
import { useChosenShip } from "../lib/chosenShip";
import type { ShipInfo } from "../lib/shipInfo";
import { MaintenanceScheduler } from "./MaintenanceScheduler";

export interface SchedulerViewProps {
  ships: ShipInfo[];
}

export function SchedulerView({ ships }: SchedulerViewProps) {
  const [ship, choose] = useChosenShip(ships);
  if (!ship) {
    return (
      <section class="scheduler-view empty-state" aria-label="Scheduler">
        <h2>No servers available for scheduling</h2>
        <p>Boot a server first, then configure its maintenance plan here.</p>
      </section>
    );
  }

  return (
    <section class="scheduler-view" aria-label="Scheduler">
      <div class="scheduler-head">
        <div>
          <p class="scheduler-kicker">Global Scheduler</p>
          <h2>Plan maintenance</h2>
          <p>Pick a server, review the next scheduled run, and manage each operation independently.</p>
        </div>
        <label class="scheduler-choice">
          <span class="caption">Server</span>
          <select value={ship.pierPath} onChange={(e) => choose(e.currentTarget.value)}>
            {ships.map((s) => (
              <option key={s.pierPath} value={s.pierPath}>
                {s.name} - {s.pierPath}
              </option>
            ))}
          </select>
        </label>
      </div>
      {/* One editor that follows the choice: it reloads for the new ship. */}
      <MaintenanceScheduler ship={ship} />
    </section>
  );
}
