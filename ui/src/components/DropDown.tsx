// A drop-down list of the page's own making: a button showing the chosen entry and a list that
// opens under it (or over it, where there is more room) and always stays inside the window, with
// long entries wrapped. A press outside it or Escape closes the list.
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

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !open) return;
    e.preventDefault();
    e.stopPropagation();
    setOpen(false);
    button.current?.focus();
  };

  return (
    <div class="drop-down" ref={root} onKeyDown={onKeyDown}>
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
              onClick={() => {
                onChange(o.value);
                setOpen(false);
              }}
            >
              {o.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
