// A read-only field showing a chosen file or folder, with "Browse" beside it; a click on either
// opens the chooser.
export interface PathFieldProps {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  onBrowse(): void;
}

export function PathField({ id, label, value, placeholder, onBrowse }: PathFieldProps) {
  return (
    <div class="wizard-field">
      <label for={id}>{label}</label>
      <div class="wizard-path-row">
        <input id={id} type="text" readOnly value={value} placeholder={placeholder} onClick={onBrowse} />
        <button type="button" class="primary-button" onClick={onBrowse}>
          Browse
        </button>
      </div>
    </div>
  );
}
