// The ship icon chooser: a modal over the card with the icon pictures that come with the page.
// The card keeps the list (useIconList), so it is loaded once and not on every opening.
import type { RefObject } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke } from "../bridge";
import { busyButton } from "../lib/focus";
import { Modal } from "./Modal";

export interface IconList {
  icons: string[];
  loading: boolean;
  error: string;
  load(): void;
}

// The icon paths of `list_public_svg_icons`; an answer after the card went is dropped.
export function useIconList(): IconList {
  const [icons, setIcons] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const live = useRef(true);
  const running = useRef(false);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(() => {
    if (running.current) return;
    running.current = true;
    setError("");
    setLoading(true);
    invoke<unknown>("list_public_svg_icons").then(
      (answer) => {
        running.current = false;
        if (!live.current) return;
        setIcons(Array.isArray(answer) ? answer.filter((p): p is string => typeof p === "string") : []);
        setLoading(false);
      },
      (e) => {
        running.current = false;
        console.error("list_public_svg_icons failed:", e);
        if (!live.current) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
  }, []);

  return { icons, loading, error, load };
}

// The part of a path after its last "/".
export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export interface IconPickerProps {
  list: IconList;
  // The icon path now chosen ("" for the sigil); its tile is marked.
  currentIcon: string;
  // A chosen icon path, "" for the sigil; the card closes the picker.
  onChoose(iconPath: string): void;
  onClose(): void;
  // The button that opened the picker; focus goes back to it.
  opener?: RefObject<HTMLElement>;
}

export function IconPicker({ list, currentIcon, onChoose, onClose, opener }: IconPickerProps) {
  const { icons, loading, error } = list;
  return (
    <Modal label="Choose Server Icon" boxClass="icon-picker" opener={opener} onClose={onClose}>
      <div class="icon-picker-head">
        <h3>Choose Server Icon</h3>
        <div class="icon-picker-actions">
          <button type="button" class="small-button" onClick={() => onChoose("")}>
            Use Urbit Sigil
          </button>
          <button type="button" class="small-button" {...busyButton(loading, list.load)}>
            Reload
          </button>
          <button type="button" class="small-button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
      {error && (
        <div class="error-box" role="alert">
          {error}
        </div>
      )}
      {loading ? (
        <p class="icon-picker-note">Loading SVG icons...</p>
      ) : icons.length === 0 ? (
        <p class="icon-picker-note">No SVG icons found in public.</p>
      ) : (
        <div class="icon-grid">
          {icons.map((path) => (
            <button
              type="button"
              key={path}
              class={path === currentIcon ? "icon-tile chosen" : "icon-tile"}
              title={path}
              aria-pressed={path === currentIcon}
              onClick={() => onChoose(path)}
            >
              <img src={encodeURI(path)} alt="" width={42} height={42} />
              <span class="icon-tile-name">{fileName(path)}</span>
            </button>
          ))}
        </div>
      )}
    </Modal>
  );
}
