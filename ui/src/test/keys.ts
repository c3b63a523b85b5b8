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
