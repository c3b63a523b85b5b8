// The Server Information view: every field of one chosen ship and the actions the cards do not
// offer (logs folder, recode, remove, delete, runtime update).
import type { LoomValue, ShipInfo } from "../lib/helpers";
import { NotBuilt } from "./NotBuilt";

export interface ServerInfoViewProps {
  ships: ShipInfo[];
  // Each answers the command's error text, or null when it succeeded; show it beside the button.
  onStop(pierPath: string): Promise<string | null>;
  onRestart(pierPath: string, loom: LoomValue): Promise<string | null>;
  onDelete(pierPath: string): Promise<string | null>;
  // Called after this view's own remove_ship succeeded.
  onRemoved(pierPath: string): void;
}

export function ServerInfoView(_props: ServerInfoViewProps) {
  return (
    <section class="view-placeholder" aria-label="Server Information">
      <h2>Server Information</h2>
      <NotBuilt what="The server information view" />
    </section>
  );
}
