// The comet flow's first step: the folder that receives the new pier and the pier's folder name.
import { FOLDER_NAME_HINTS, cometNameProblem } from "../../lib/bootWizard";
import { PathField } from "./PathField";
import { enterTakes } from "./types";

export interface CometSetupPageProps {
  folder: string;
  name: string;
  onBrowse(): void;
  onName(name: string): void;
  onBack(): void;
  onNext(): void;
}

export function CometSetupPage({ folder, name, onBrowse, onName, onBack, onNext }: CometSetupPageProps) {
  const problem = cometNameProblem(name);
  const next = folder === "" || problem !== null ? null : onNext;
  return (
    <>
      <h2>Set Up Your Free Comet</h2>
      <PathField
        id="wizard-comet-folder"
        label="Where should your server live?"
        value={folder}
        placeholder="Choose a directory…"
        onBrowse={onBrowse}
        onEnter={next}
      />
      <div class="wizard-field">
        <label for="wizard-comet-name">Name your comet's folder</label>
        <input
          id="wizard-comet-name"
          type="text"
          value={name}
          placeholder="my-urbit"
          aria-describedby={problem ? "wizard-comet-name-hint" : undefined}
          onInput={(e) => onName((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={enterTakes(next)}
        />
        {problem && (
          <p id="wizard-comet-name-hint" class="wizard-hint">
            {FOLDER_NAME_HINTS[problem]}
          </p>
        )}
      </div>
      <p class="wizard-note">
        This is just the folder name — Urbit will generate a free comet identity automatically. Comets are temporary
        and unowned, but fully functional Urbit server.
      </p>
      <div class="wizard-buttons">
        <button type="button" class="secondary-button" onClick={onBack}>
          ← Back
        </button>
        <button type="button" class="primary-button" data-focus-place="main" disabled={next === null} onClick={onNext}>
          Next →
        </button>
      </div>
    </>
  );
}
