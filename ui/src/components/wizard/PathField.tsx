// A read-only field showing a chosen file or folder, with "Browse" beside it; a click on either
// opens the chooser. Enter in the field takes the page's next action.
import { enterTakes } from "./types";

export interface PathFieldProps {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  onBrowse(): void;
  // The page's next action while it can be taken, else null.
  onEnter: (() => void) | null;
}

export function PathField({ id, label, value, placeholder, onBrowse, onEnter }: PathFieldProps) {
  return (
    <div class="wizard-field">
      <label for={id}>{label}</label>
      <div class="wizard-path-row">
        <input
          id={id}
          type="text"
          readOnly
          value={value}
          placeholder={placeholder}
          onClick={onBrowse}
          onKeyDown={enterTakes(onEnter)}
        />
        <button type="button" class="primary-button" onClick={onBrowse}>
          Browse
        </button>
      </div>
    </div>
  );
}
