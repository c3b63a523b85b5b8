import { afterEach, beforeEach } from "vitest";

// The engine's focus fixup, which jsdom lacks: a control that is disabled while it has focus loses
// it, and focus falls to the page's body. On until the returned function is called.
export function dropFocusOfDisabled(): () => void {
  const watch = new MutationObserver(() => {
    const at = document.activeElement as HTMLButtonElement | null;
    if (!at || at === document.body || !at.disabled) return;
    // jsdom's blur() leaves a control that can no longer take focus as it is: focus passes
    // through a stand-in that can, unseen by the page's own handlers.
    const standIn = document.createElement("span");
    standIn.tabIndex = -1;
    const unseen = (e: Event) => {
      if (e.target === standIn) e.stopImmediatePropagation();
    };
    const events = ["focus", "focusin", "blur", "focusout"];
    for (const name of events) window.addEventListener(name, unseen, true);
    document.body.append(standIn);
    standIn.focus();
    standIn.blur();
    standIn.remove();
    for (const name of events) window.removeEventListener(name, unseen, true);
  });
  watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  return () => watch.disconnect();
}

// The fixup for every test of the describe block this is called in.
export function withFocusFixup(): void {
  let stop = () => {};
  beforeEach(() => {
    stop = dropFocusOfDisabled();
  });
  afterEach(() => stop());
}
