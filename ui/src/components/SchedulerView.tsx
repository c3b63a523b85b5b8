// The Scheduler view: a choice of ship and that ship's schedule editor.
import { useMemo, useRef } from "preact/hooks";

import { useChosenShip } from "../lib/chosenShip";
import { useFocusScope } from "../lib/focus";
import type { ShipInfo } from "../lib/shipInfo";
import { DropDown } from "./DropDown";
import { MaintenanceScheduler } from "./MaintenanceScheduler";

// A ship as the list names it.
function entryText(ship: ShipInfo): string {
  return `${ship.name} - ${ship.pierPath}`;
}

export interface SchedulerViewProps {
  ships: ShipInfo[];
}

export function SchedulerView({ ships }: SchedulerViewProps) {
  const [ship, choose] = useChosenShip(ships);
  // Made again only with a new list, so that an open list is not placed again on every update.
  const options = useMemo(() => ships.map((s) => ({ value: s.pierPath, label: entryText(s) })), [ships]);
  const view = useRef<HTMLElement>(null);
  useFocusScope(view);
  if (!ship) {
    return (
      <section class="scheduler-view empty-state" aria-label="Scheduler" ref={view}>
        <h2>No servers available for scheduling</h2>
        <p>Boot a server first, then configure its maintenance plan here.</p>
      </section>
    );
  }

  return (
    <section class="scheduler-view" aria-label="Scheduler" ref={view}>
      <div class="scheduler-head">
        <div>
          <p class="scheduler-kicker">Global Scheduler</p>
          <h2>Plan maintenance</h2>
          <p>Pick a server, review the next scheduled run, and manage each operation independently.</p>
        </div>
        <div class="scheduler-choice">
          <span class="caption" id="scheduler-choice-caption">
            Server
          </span>
          <DropDown
            options={options}
            value={ship.pierPath}
            text={entryText(ship)}
            marker
            listLabel="Servers"
            captionId="scheduler-choice-caption"
            onChange={choose}
          />
        </div>
      </div>
      {/* One editor that follows the choice: it reloads for the new ship. */}
      <MaintenanceScheduler ship={ship} />
    </section>
  );
}
