// The comet flow's second step: download the runtime into the comet folder, or pick one.
import type { PlatformInfo } from "./types";

export interface CometDownloadPageProps {
  platform: PlatformInfo | null;
  downloading: boolean;
  percent: number;
  error: string;
  onBack(): void;
  onDownload(): void;
  onBrowse(): void;
}

export function CometDownloadPage(props: CometDownloadPageProps) {
  const { platform, downloading, percent, error } = props;
  const width = Math.min(100, Math.max(0, percent));
  return (
    <>
      <h2>Downloading Urbit Runtime</h2>
      <p>
        Fetching the Urbit runtime for {platform?.os ?? ""}/{platform?.arch ?? ""}…
      </p>
      {downloading ? (
        <div class="wizard-download">
          <div
            class="wizard-bar"
            role="progressbar"
            aria-label="Download progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={width}
          >
            <div class="wizard-bar-fill" style={{ width: `${width}%` }} />
          </div>
          <p>{percent}% downloaded</p>
        </div>
      ) : (
        <>
          {error && (
            <p class="error-box" role="alert">
              {error}
            </p>
          )}
          <div class="wizard-buttons">
            <button type="button" class="secondary-button" onClick={props.onBack}>
              ← Back
            </button>
            <button type="button" class="primary-button" data-focus-place="main" onClick={props.onDownload}>
              Download Runtime
            </button>
          </div>
          <hr class="wizard-rule" />
          <p>Already have the Urbit runtime?</p>
          <button type="button" class="secondary-button" onClick={props.onBrowse}>
            Browse for existing binary
          </button>
        </>
      )}
    </>
  );
}
