// Maintenance now: pack, meld, roll and chop of one ship's pier, and its runtime update.
import type { ShipInfo } from "../lib/helpers";
import { NotBuilt } from "./NotBuilt";

export interface MemoryOpsPanelProps {
  ship: ShipInfo;
}

export function MemoryOpsPanel(_props: MemoryOpsPanelProps) {
  return <NotBuilt what="The maintenance panel" />;
}
