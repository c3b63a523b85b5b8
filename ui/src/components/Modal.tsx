// A modal dialog over a dimmed overlay that holds the keyboard while it is open: focus moves into
// it, Tab and Shift+Tab go round inside it, Escape closes it as a click on the overlay does, and
// focus goes back to the control that opened it once it closes.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

import { focusableIn, useFocusScope } from "../lib/focus";

export interface ModalProps {
  // The dialog's accessible name.
  label: string;
  // Classes of the box besides "modal-box".
  boxClass?: string;
  // Where focus goes back to on closing; the element that had focus at opening when not given.
  opener?: RefObject<HTMLElement>;
  onClose(): void;
  children: ComponentChildren;
}

export function Modal({ label, boxClass, opener, onClose, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  // The handlers below live as long as the dialog; they read the newest close callback.
  const close = useRef(onClose);
  close.current = onClose;
  // Before the box takes focus below, so that its controls count as the dialog's from the start.
  useFocusScope(box);

  useEffect(() => {
    const from = opener?.current ?? (document.activeElement as HTMLElement | null);
    box.current?.focus();

    const onKey = (e: KeyboardEvent) => {
      const inside = box.current;
      if (!inside) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close.current();
        return;
      }
      // Shift+Tab may come as an unnamed key on the Tab key (the toolkit's "left tab").
      if (e.key !== "Tab" && e.code !== "Tab") return;
      const stops = focusableIn(inside);
      if (stops.length === 0) {
        e.preventDefault();
        inside.focus();
        return;
      }
      const first = stops[0];
      const last = stops[stops.length - 1];
      const at = document.activeElement;
      // Also when focus has left the box (the focused control went with a page change).
      const within = at instanceof Node && inside.contains(at) && at !== inside;
      if (e.shiftKey && (!within || at === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!within || at === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Whatever else moves focus behind the overlay brings it back into the box.
    const onFocusIn = (e: FocusEvent) => {
      const inside = box.current;
      if (inside && e.target instanceof Node && !inside.contains(e.target)) inside.focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      if (from && from.isConnected) from.focus();
    };
  }, []);

  return (
    <div
      class="modal-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        class={boxClass ? `modal-box ${boxClass}` : "modal-box"}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}
