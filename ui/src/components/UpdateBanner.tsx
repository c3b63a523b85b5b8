// Above the header while a newer release of the program is available: its version and notes, the
// install with its progress, and "Later".
import { busyButton } from "../lib/focus";
import type { AvailableUpdate } from "./UpdateChecker";

export interface UpdateBannerProps {
  update: AvailableUpdate;
  updating: boolean;
  statusText: string;
  onUpdateNow(): void;
  onLater(): void;
}

export function UpdateBanner({ update, updating, statusText, onUpdateNow, onLater }: UpdateBannerProps) {
  const headline = update.notes ? `Version ${update.version} is available: ${update.notes}` : `Version ${update.version} is available`;
  return (
    <div class="update-banner" role="status" aria-label="Update">
      <span class="update-headline">{headline}</span>
      <button type="button" class="primary-button update-now" {...busyButton(updating, onUpdateNow)}>
        {updating ? "Updating…" : "Update Now"}
      </button>
      <button type="button" class="secondary-button update-later" disabled={updating} onClick={onLater}>
        Later
      </button>
      {statusText && <span class="update-status">{statusText}</span>}
    </div>
  );
}
