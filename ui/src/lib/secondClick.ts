// The second-click confirmation of destructive buttons.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

export const CONFIRM_MS = 3000;
// The armed label appears under the pointer: a click that comes sooner than this after the arming
// one is the rest of a double-click, not a confirmation of what the label asks.
export const SETTLE_MS = 500;

export interface SecondClick {
  armed: boolean;
  // The first click arms; a click while armed, once the armed label has been shown for a moment,
  // disarms and runs `action`.
  click(action: () => void): void;
  // Disarms without acting (a view resetting its state).
  reset(): void;
}

// For destructive buttons: armed for 3,000 ms after the first click.
export function useSecondClick(ms: number = CONFIRM_MS): SecondClick {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Whether the armed label has been shown long enough to be confirmed.
  const settled = useRef(false);
  const settle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    if (settle.current !== null) clearTimeout(settle.current);
    timer.current = settle.current = null;
    settled.current = false;
  };
  useEffect(() => clear, []);
  const reset = useCallback(() => {
    clear();
    setArmed(false);
  }, []);
  const click = useCallback(
    (action: () => void) => {
      if (timer.current !== null) {
        // Too soon: the mark stays, so a deliberate second click still confirms.
        if (!settled.current) return;
        reset();
        action();
        return;
      }
      setArmed(true);
      timer.current = setTimeout(() => {
        clear();
        setArmed(false);
      }, ms);
      settle.current = setTimeout(() => {
        settle.current = null;
        settled.current = true;
      }, Math.min(SETTLE_MS, ms));
    },
    [ms, reset],
  );
  return { armed, click, reset };
}
