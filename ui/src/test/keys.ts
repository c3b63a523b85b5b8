// Buttons pressed with the keys, as a person does, and where focus is after.
import { fireEvent } from "@testing-library/preact";

import { focusableIn } from "../lib/focus";

// Focus on the button as Tab gives it, the key, and the click the key gives the button.
export function pressWithKeys(button: HTMLElement, key = "Enter"): void {
  button.focus();
  fireEvent.keyDown(button, { key });
  fireEvent.click(button);
}

// Whether focus is on a control of `scope` that Tab stops at (enabled, shown).
export function focusOnControlIn(scope: Element): boolean {
  const at = document.activeElement;
  return at instanceof HTMLElement && focusableIn(scope).includes(at);
}

// Whether `button` waits for the answer to its press: marked busy, ignoring presses, and still a
// stop of Tab, so that focus stays on it.
export function isBusy(button: HTMLElement): boolean {
  return (
    button.getAttribute("aria-busy") === "true" &&
    button.getAttribute("aria-disabled") === "true" &&
    !(button as HTMLButtonElement).disabled
  );
}
