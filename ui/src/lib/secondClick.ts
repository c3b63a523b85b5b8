// The second-click confirmation of destructive buttons.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

export const CONFIRM_MS = 3000;

export interface SecondClick {
  armed: boolean;
  // The first click arms; a click while armed disarms and runs `action`.
  click(action: () => void): void;
  // Disarms without acting (a view resetting its state).
  reset(): void;
}

// For destructive buttons: armed for 3,000 ms after the first click.
export function useSecondClick(ms: number = CONFIRM_MS): SecondClick {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => clear, []);
  const reset = useCallback(() => {
    clear();
    setArmed(false);
  }, []);
  const click = useCallback(
    (action: () => void) => {
      if (timer.current !== null) {
        reset();
        action();
        return;
      }
      setArmed(true);
      timer.current = setTimeout(() => {
        timer.current = null;
        setArmed(false);
      }, ms);
    },
    [ms, reset],
  );
  return { armed, click, reset };
}
