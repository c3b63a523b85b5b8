// Above the header while a newer release of the program is available.
import type { AvailableUpdate } from "./UpdateChecker";
import { NotBuilt } from "./NotBuilt";

export interface UpdateBannerProps {
  update: AvailableUpdate;
  updating: boolean;
  statusText: string;
  onUpdateNow(): void;
  onLater(): void;
}

export function UpdateBanner({ update, onLater }: UpdateBannerProps) {
  return (
    <div class="update-banner" role="status">
      <span>Version {update.version} is available</span>
      <NotBuilt what="Updating from here" />
      <button type="button" onClick={onLater}>
        Later
      </button>
    </div>
  );
}
