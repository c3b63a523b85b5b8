// Whether a box is narrower than a width, following the box as it is resized.
import { useEffect, useRef, useState } from "preact/hooks";

// `box` goes on the element to measure; `narrow` holds while it is less than `wideFromPx` wide.
export function useNarrow<T extends Element = HTMLDivElement>(wideFromPx: number) {
  const box = useRef<T>(null);
  const [narrow, setNarrow] = useState(false);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setNarrow(el.getBoundingClientRect().width < wideFromPx);
    measure();
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(measure);
      observer.observe(el);
      return () => observer.disconnect();
    }
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [wideFromPx]);
  return { box, narrow };
}
