// For answers that come after a while.
import { useCallback, useEffect, useRef } from "preact/hooks";

// Whether the view is still there and still shows `pier`, the pier the question was asked for.
export function useStillFor(pierPath: string): (pier: string) => boolean {
  const live = useRef(true);
  const current = useRef(pierPath);
  current.current = pierPath;
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return useCallback((pier: string) => live.current && current.current === pier, []);
}
