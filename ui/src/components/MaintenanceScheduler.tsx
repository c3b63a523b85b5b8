// One ship's maintenance schedules: an editor per operation.
import type { ShipInfo } from "../lib/helpers";
import { NotBuilt } from "./NotBuilt";

export interface MaintenanceSchedulerProps {
  ship: ShipInfo;
}

export function MaintenanceScheduler(_props: MaintenanceSchedulerProps) {
  return <NotBuilt what="The schedule editor" />;
}
