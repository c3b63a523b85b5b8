// One ship's output: a dark box of lines that follows the newest line. Only the box scrolls, and
// only while the reader has left it at the bottom; the page around it never moves.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

// How close to the bottom counts as at the bottom (rounding of fractional pixels).
const BOTTOM_SLACK_PX = 4;

export interface LogTerminalProps {
  lines: readonly string[];
  // The number of lines[0] among all the lines of its log (0 when not told). Rows are keyed by
  // these numbers, so when the buffer slides on, the rows of lines that stay are kept as they are
  // and only the dropped and the new lines change the box.
  first?: number;
}

export function LogTerminal({ lines, first = 0 }: LogTerminalProps) {
  const box = useRef<HTMLDivElement>(null);
  // Whether the box follows new lines: it does until the reader scrolls up, and again once they
  // are back at the bottom. Our own scrolling only ever goes down, so it never unsticks it.
  const following = useRef(true);
  const lastTop = useRef(0);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK_PX;
    if (atBottom) following.current = true;
    else if (el.scrollTop < lastTop.current) following.current = false;
    lastTop.current = el.scrollTop;
  };

  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  // A narrower or wider box wraps its lines again: one that follows stays at the newest line.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const follow = () => {
      if (following.current) el.scrollTop = el.scrollHeight;
    };
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", follow);
      return () => window.removeEventListener("resize", follow);
    }
    const watch = new ResizeObserver(follow);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  return (
    <div class="log-terminal" ref={box} onScroll={onScroll} role="log" aria-label="Ship log">
      {lines.map((line, i) => (
        <div key={first + i} class={line.startsWith("[hollin]") ? "log-line log-line-own" : "log-line"}>
          {line}
        </div>
      ))}
      <div class="log-end" />
    </div>
  );
}
