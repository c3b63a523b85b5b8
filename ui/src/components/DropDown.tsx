// A drop-down list of the page's own making: a button showing the chosen entry and a list that
// opens under it (or over it, where there is more room) and always stays inside the window, with
// long entries wrapped. It takes the keyboard as a list box does: the open list has focus on an
// entry, Up and Down (Home, End) move it, Enter or Space chooses, Escape closes; focus then goes
// back to the button. A press outside it, or focus leaving it, closes the list.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import "../styles/drop-down.css";

export interface DropDownOption {
  value: string;
  label: string;
}

export interface DropDownProps {
  options: readonly DropDownOption[];
  value: string;
  // What the closed drop-down shows; cut short with an ellipsis when it is too long, the whole text
  // as its hint.
  text: string;
  // "▲" or "▼" after the text, by whether the list is open.
  marker?: boolean;
  // The accessible name of the list, and the element that captions the button.
  listLabel: string;
  captionId?: string;
  onChange(value: string): void;
}

// Room kept between the list and the window's edges.
const MARGIN = 8;
const LIST_MAX_HEIGHT = 320;
const LIST_MAX_WIDTH = 560;

// Moves the open list inside the window: sideways by what sticks out, and above the button when
// there is more room there than below.
function place(list: HTMLElement, anchor: HTMLElement): void {
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  list.style.left = "0px";
  list.style.top = "";
  list.style.bottom = "";
  list.style.maxWidth = `${Math.max(Math.min(LIST_MAX_WIDTH, width - 2 * MARGIN), 0)}px`;
  const box = list.getBoundingClientRect();
  let shift = 0;
  if (box.right > width - MARGIN) shift = width - MARGIN - box.right;
  if (box.left + shift < MARGIN) shift = MARGIN - box.left;
  list.style.left = `${shift}px`;

  const at = anchor.getBoundingClientRect();
  const below = height - at.bottom - MARGIN;
  const above = at.top - MARGIN;
  const wanted = Math.min(list.scrollHeight, LIST_MAX_HEIGHT);
  const up = wanted > below && above > below;
  if (up) {
    list.style.top = "auto";
    list.style.bottom = "100%";
  }
  list.style.maxHeight = `${Math.max(Math.min(LIST_MAX_HEIGHT, up ? above : below), 0)}px`;
}

function optionsIn(list: HTMLElement | null): HTMLElement[] {
  return list ? [...list.querySelectorAll<HTMLElement>("[role=option]")] : [];
}

export function DropDown({ options, value, text, marker, listLabel, captionId, onChange }: DropDownProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!open || !list.current || !button.current) return;
    const again = () => list.current && button.current && place(list.current, button.current);
    again();
    window.addEventListener("resize", again);
    return () => window.removeEventListener("resize", again);
  }, [open, options]);

  // The open list takes focus on the chosen entry (the first when none is), once it is in place.
  useLayoutEffect(() => {
    if (!open) return;
    const entries = optionsIn(list.current);
    (entries.find((e) => e.getAttribute("aria-selected") === "true") ?? entries[0])?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const choose = (chosen: string) => {
    onChange(chosen);
    close();
  };

  // Every key handled here is kept from the page, which would scroll on the arrows and Space.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    if (!open) {
      if (e.target !== button.current || (e.key !== "ArrowDown" && e.key !== "ArrowUp")) return;
      e.preventDefault();
      setOpen(true);
      return;
    }
    const entries = optionsIn(list.current);
    const at = entries.indexOf(document.activeElement as HTMLElement);
    let to: number | null = null;
    switch (e.key) {
      case "Escape":
        e.stopPropagation();
        close();
        break;
      case "ArrowDown":
        to = at < 0 ? 0 : Math.min(at + 1, entries.length - 1);
        break;
      case "ArrowUp":
        to = at < 0 ? entries.length - 1 : Math.max(at - 1, 0);
        break;
      case "Home":
        to = 0;
        break;
      case "End":
        to = entries.length - 1;
        break;
      case "Enter":
      case " ":
        // On the button itself the key is the button's own: it closes the list.
        if (at < 0) return;
        choose(options[at].value);
        break;
      default:
        return;
    }
    e.preventDefault();
    if (to !== null) entries[to]?.focus();
  };

  // Tab away from the list closes it; a press elsewhere is handled above.
  const onFocusOut = (e: FocusEvent) => {
    const next = e.relatedTarget;
    if (open && next instanceof Node && !root.current?.contains(next)) setOpen(false);
  };

  return (
    <div class="drop-down" ref={root} onKeyDown={onKeyDown} onFocusOut={onFocusOut}>
      <button
        type="button"
        ref={button}
        class="drop-down-button"
        title={text}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-describedby={captionId}
        onClick={() => setOpen(!open)}
      >
        <span class="drop-down-text">{text}</span>
        {marker && " "}
        {marker && <span class="drop-down-marker">{open ? "▲" : "▼"}</span>}
      </button>
      {open && (
        <div class="drop-down-list" ref={list} role="listbox" aria-label={listLabel}>
          {options.map((o) => (
            <button
              type="button"
              key={o.value}
              role="option"
              aria-selected={o.value === value}
              class={o.value === value ? "drop-down-option active" : "drop-down-option"}
              onClick={() => choose(o.value)}
            >
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
