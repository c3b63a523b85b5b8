// The boot modal's content: boot a new comet, a ship from a key file, or an existing pier.
import { NotBuilt } from "./NotBuilt";

export interface BootWizardProps {
  // The wizard is done: the frame closes the modal and refreshes the ship list.
  onCompleted(): void;
}

export function BootWizard(_props: BootWizardProps) {
  return (
    <section class="boot-wizard">
      <h2>Boot New Server</h2>
      <NotBuilt what="The boot wizard" />
    </section>
  );
}
