// Shown once the booted ship reports its web address: its access code when known, and the button
// that opens the ship's web interface and ends the wizard.
export interface SuccessBoxProps {
  code: string;
  onOpen(): void;
}

export function SuccessBox({ code, onOpen }: SuccessBoxProps) {
  return (
    <div class="wizard-success" role="status">
      <p>✅ Server is running!</p>
      {code ? (
        <p>
          Access code: <strong class="wizard-code">{code}</strong>
        </p>
      ) : (
        <p>Waiting for access code from dojo…</p>
      )}
      <button type="button" class="primary-button" data-focus-place="main" onClick={onOpen}>
        Open Landscape →
      </button>
    </div>
  );
}
