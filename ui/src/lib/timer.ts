// A timer that ends with its view.
import { useEffect, useState } from "preact/hooks";

export interface Timer {
  // Runs `fn` after `ms`, in place of what this timer was waiting to run.
  start(ms: number, fn: () => void): void;
  clear(): void;
}

// One pending timeout at a time, cleared when the component goes.
export function useTimer(): Timer {
  const [timer] = useState<Timer>(() => {
    let id: ReturnType<typeof setTimeout> | null = null;
    const clear = () => {
      if (id !== null) clearTimeout(id);
      id = null;
    };
    return {
      start(ms, fn) {
        clear();
        id = setTimeout(() => {
          id = null;
          fn();
        }, ms);
      },
      clear,
    };
  });
  useEffect(() => () => timer.clear(), []);
  return timer;
}
