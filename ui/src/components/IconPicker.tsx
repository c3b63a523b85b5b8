// The ship icon chooser: a modal over the card with the icon pictures that come with the page.
import { NotBuilt } from "./NotBuilt";

export interface IconPickerProps {
  pierPath: string;
  // The icon path now shown ("" for the sigil).
  currentIcon: string;
  // A chosen icon path, "" for the sigil; the picker closes itself after.
  onChoose(iconPath: string): void;
  onClose(): void;
}

export function IconPicker({ onClose }: IconPickerProps) {
  return (
    <div
      class="modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="modal-box" role="dialog" aria-modal="true" aria-label="Choose Server Icon">
        <NotBuilt what="The icon picker" />
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
