// The engine's focus fixup, which jsdom lacks: a control that is disabled while it has focus loses
// it, and focus falls to the page's body. On until the returned function is called.
export function dropFocusOfDisabled(): () => void {
  const watch = new MutationObserver(() => {
    const at = document.activeElement as HTMLButtonElement | null;
    if (!at || at === document.body || !at.disabled) return;
    // jsdom's blur() leaves a control that can no longer take focus as it is: focus passes
    // through a stand-in that can.
    const standIn = document.createElement("span");
    standIn.tabIndex = -1;
    document.body.append(standIn);
    standIn.focus();
    standIn.blur();
    standIn.remove();
  });
  watch.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  return () => watch.disconnect();
}
