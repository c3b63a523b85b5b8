// The Scheduler view: the maintenance schedules of every ship.
import type { ShipInfo } from "../lib/helpers";
import { NotBuilt } from "./NotBuilt";

export interface SchedulerViewProps {
  ships: ShipInfo[];
}

export function SchedulerView(_props: SchedulerViewProps) {
  return (
    <section class="view-placeholder" aria-label="Scheduler">
      <h2>Scheduler</h2>
      <NotBuilt what="The scheduler view" />
    </section>
  );
}
