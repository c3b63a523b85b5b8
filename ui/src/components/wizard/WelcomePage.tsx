// The wizard's first page: what a comet is, the platform check and the three ways to boot.
import type { PlatformInfo } from "./types";

export interface WelcomePageProps {
  platform: PlatformInfo | null;
  onComet(): void;
  onKey(): void;
  onExisting(): void;
}

export function WelcomePage({ platform, onComet, onKey, onExisting }: WelcomePageProps) {
  return (
    <>
      <h2>Welcome to Hollin</h2>
      <p>Let's get your Urbit server running. Choose an option below:</p>
      <p>
        A <strong>comet</strong> is a free, self-generated Urbit identity — no ownership, no cost, great for
        exploring. If you already own a planet, moon, or star, use one of the other options.
      </p>
      {platform && (
        <p>
          Detected: <strong>{platform.os}</strong> / <strong>{platform.arch}</strong>
          {!platform.supported && <span class="wizard-unsupported"> — unsupported platform</span>}
        </p>
      )}
      <div class="wizard-choices">
        <button
          type="button"
          class="primary-button"
          data-focus-place="main"
          disabled={!platform?.supported}
          onClick={onComet}
        >
          🌑 Boot New Free Comet
        </button>
        <button type="button" class="primary-button" onClick={onKey}>
          🔑 Boot Server from Key File
        </button>
        <button type="button" class="secondary-button" onClick={onExisting}>
          📂 Boot Existing Server
        </button>
      </div>
    </>
  );
}
