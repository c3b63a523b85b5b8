// One ship's output: a dark box of lines that follows the newest line. Only the box scrolls, and
// only while the reader has left it at the bottom; the page around it never moves. A reader who
// scrolled up keeps their place while lines leave the top.
//
// Only the rows in view and a few more are in the page: two spacers stand for the rows above and
// below them, so the box scrolls over the whole buffer while a batch of new lines costs the same
// whether it brings 1 line or 300. Each row's height is measured once it has been shown (a long
// line wraps onto several) and estimated from the line's length until then. A box well out of the
// window's view takes its new lines only once it comes near the view again.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";

import { boxTurns } from "../lib/boxTurns";
import { rowTops, type RowSize } from "../lib/logRows";

// How close to the bottom counts as at the bottom (rounding of fractional pixels).
const BOTTOM_SLACK_PX = 4;
// The box's inner space at the top, as the style sheet gives it.
const PAD_PX = 12;
// The box's height until it has been measured (the style sheet's).
const VIEW_GUESS_PX = 280;
// The height of one line of text until the probe has been measured (1.2em of the 12 px font).
const LINE_GUESS_PX = 14.4;
// Rows beyond the view that are laid out as well, above and below, so that scrolling a little
// shows rows that are there already (a scroll redraws the rows before it is painted anyway).
const OVERSCAN_PX = 48;

export interface LogTerminalProps {
  lines: readonly string[];
  // The number of lines[0] among all the lines of its log (0 when not told). Rows are keyed by
  // these numbers, so when the buffer slides on, the rows of lines that stay are kept as they are,
  // and a reader's place is the line they look at.
  first?: number;
}

// Where the reader is: the line at the top of the view and how far below that line's top the
// view begins.
interface Place {
  line: number;
  offset: number;
}

// The rows shown: lines[start] up to lines[end - 1].
interface Shown {
  start: number;
  end: number;
}

// The first row whose bottom is below `y` (content coordinates), or the last row.
function rowAt(tops: Float64Array, y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The characters of the probe's text (the style sheet's), which give one character's width.
const PROBE_CHARS = 10;

// The width that lines wrap at: the box's inside without its inner space.
function lineWidth(el: HTMLElement): number {
  return Math.max(0, el.clientWidth - 2 * PAD_PX);
}

// Instantly, whatever the box's scroll behaviour: keeping a place must not be seen as a slide.
function jumpTo(el: HTMLElement, top: number) {
  if (typeof el.scrollTo === "function") el.scrollTo({ top, behavior: "instant" });
  else el.scrollTop = top;
}

// The nearest box around the element that scrolls it, if any.
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let up = el.parentElement; up; up = up.parentElement) {
    const overflow = getComputedStyle(up).overflowY;
    if (overflow === "auto" || overflow === "scroll") return up;
  }
  return null;
}

// Whether any of the element is in the view of what scrolls it, or within half that view's height
// of it, so that it has its newest lines before a scroll brings it in (true until the browser has
// told).
function useInView(element: { readonly current: HTMLElement | null }): boolean {
  const [inView, setInView] = useState(true);
  useEffect(() => {
    const el = element.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const watch = new IntersectionObserver((seen) => setInView(seen[seen.length - 1].isIntersecting), {
      root: scrollerOf(el),
      rootMargin: "50% 0px",
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return inView;
}

export function LogTerminal({ lines, first = 0 }: LogTerminalProps) {
  const frame = useRef<HTMLDivElement>(null);
  const inView = useInView(frame);
  // A box out of view lays out nothing new: it shows the lines that have come since once it is
  // near the view again. Many ships printing at once then cost what the boxes in view show, and
  // those take their lines in turns, one box a frame.
  const shown = useRef({ lines, first });
  const latest = useRef({ lines, first });
  latest.current = { lines, first };
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const take = useRef(() => {
    shown.current = latest.current;
    redraw(0);
  }).current;
  // Asked in the same task as the lines came, so that a box printing alone draws them in the
  // coming frame.
  useLayoutEffect(() => {
    if (inView && shown.current.lines !== lines) boxTurns.ask(shown, take);
  });
  useEffect(() => () => boxTurns.forget(shown), []);
  const view = shown.current;
  const rows = useMemo(
    () => <LogBox lines={view.lines} first={view.first} turn={shown} />,
    [view.lines, view.first],
  );
  // The frame keeps what changes inside the box from laying out what is around it.
  return (
    <div class="log-frame" ref={frame}>
      {rows}
    </div>
  );
}

// The box itself, drawn again when lines come while it is in view, or when it scrolls or resizes.
// `turn` is the box's place in the turns of the boxes.
function LogBox({ lines, first, turn }: { lines: readonly string[]; first: number; turn: object }) {
  const box = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLDivElement>(null);
  // Whether the box follows new lines: it does until the reader scrolls up, and again once they
  // are back at the bottom. Our own scrolling while following only ever goes down, so it never
  // unsticks it.
  const following = useRef(true);
  const lastTop = useRef(0);
  const place = useRef<Place>({ line: first, offset: -PAD_PX });
  // Measured row heights by line number, for the box's present width, and what estimates use.
  const heights = useRef(new Map<number, number>());
  const size = useRef<RowSize>({ width: 0, lineHeight: 0, charWidth: 0 });
  const shown = useRef<Shown>({ start: 0, end: 0 });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const redrawInTurn = useRef(() => redraw(0)).current;

  // Where the rows stand and which of them to show, for a view of `view` px (0: not laid out)
  // whose top is at `now`.
  const plan = (view: number, now: number) => {
    const tops = rowTops(lines, first, heights.current, size.current);
    const total = tops[lines.length];
    // Where the view's top is to be: at the bottom while following, else at the reader's line
    // (the top when that line has left), with `most` as the furthest the box can scroll.
    const top = (most: number): number => {
      if (following.current) return most;
      const at = place.current.line - first;
      if (at < 0 || at >= lines.length) return 0;
      return Math.min(most, Math.max(0, PAD_PX + tops[at] + place.current.offset));
    };
    // The rows that cover the view at `at` and the overscan; while following, also the view now,
    // which a smooth scroll down to the bottom passes through (a longer way, or a box that takes
    // turns with others, is jumped). A box that is not laid out cannot tell which rows are in
    // view: it has them all.
    const rowsFor = (at: number): Shown => {
      if (view <= 0) return { start: 0, end: lines.length };
      const slides = following.current && at - now <= view && !boxTurns.shared();
      const from = slides ? Math.min(at, now) : at;
      const start = rowAt(tops, from - PAD_PX - OVERSCAN_PX);
      const end = Math.min(lines.length, rowAt(tops, at - PAD_PX + view + OVERSCAN_PX) + 1);
      return { start, end: Math.max(start, end) };
    };
    const rows = rowsFor(top(Math.max(0, 2 * PAD_PX + total - view)));
    return { tops, total, top, rows };
  };

  const { tops, total, rows } = box.current
    ? plan(box.current.clientHeight, box.current.scrollTop)
    : plan(VIEW_GUESS_PX, 0);
  shown.current = rows;
  // The resize watch is set up once; it plans with the lines of the latest update.
  const latestPlan = useRef(plan);
  latestPlan.current = plan;

  // The box's height of content: the browser's, or the model's where nothing is laid out.
  const contentHeight = (b: HTMLElement, total: number) => b.scrollHeight || 2 * PAD_PX + total;
  // Whether the rows shown hold all of `want`.
  const covered = (want: Shown) => want.start >= shown.current.start && want.end <= shown.current.end;

  const onScroll = () => {
    const b = box.current;
    if (!b) return;
    // Our own move to keep the place, as the browser reports it: the place stays as it was (the
    // browser rounds the position to whole pixels, which would otherwise creep up or down).
    if (b.scrollTop === lastTop.current && !following.current) return;
    const now = plan(b.clientHeight, b.scrollTop);
    const atBottom = contentHeight(b, now.total) - b.scrollTop - b.clientHeight <= BOTTOM_SLACK_PX;
    // A box that was following and is at the bottom got there by its own move.
    const ours = following.current && atBottom;
    if (atBottom) following.current = true;
    else if (b.scrollTop < lastTop.current) following.current = false;
    lastTop.current = b.scrollTop;
    const i = rowAt(now.tops, b.scrollTop - PAD_PX);
    place.current = { line: first + i, offset: b.scrollTop - PAD_PX - now.tops[i] };
    const want = plan(b.clientHeight, b.scrollTop).rows;
    if (want.start === shown.current.start && want.end === shown.current.end) return;
    // Our own move to the newest line may change the rows again; that waits for the box's turn,
    // while a reader's scroll has its rows at once.
    if (ours) boxTurns.ask(turn, redrawInTurn);
    else redraw(0);
  };

  // The keys scroll the box as the pointer does, and only the box: a move up leaves the newest
  // line, End or a move down to the bottom follows it again (onScroll tells which).
  const onKeyDown = (e: KeyboardEvent) => {
    const b = box.current;
    if (!b || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const line = size.current.lineHeight > 0 ? size.current.lineHeight : LINE_GUESS_PX;
    // A page keeps one line of the last in view.
    const page = Math.max(line, b.clientHeight - line);
    const most = Math.max(0, b.scrollHeight - b.clientHeight);
    let to: number;
    switch (e.key) {
      case "ArrowUp":
        to = b.scrollTop - line;
        break;
      case "ArrowDown":
        to = b.scrollTop + line;
        break;
      case "PageUp":
        to = b.scrollTop - page;
        break;
      case "PageDown":
        to = b.scrollTop + page;
        break;
      case "Home":
        to = 0;
        break;
      case "End":
        to = most;
        break;
      default:
        return;
    }
    e.preventDefault();
    jumpTo(b, Math.min(most, Math.max(0, to)));
    onScroll();
  };

  useLayoutEffect(() => {
    const b = box.current;
    if (!b) return;
    // Rows wrap anew at another width: what was measured no longer holds.
    const width = lineWidth(b);
    if (width !== size.current.width) {
      heights.current.clear();
      const p = probe.current?.getBoundingClientRect();
      size.current = { width, lineHeight: p?.height ?? 0, charWidth: (p?.width ?? 0) / PROBE_CHARS };
    }
    // Measure the rows shown; a row that differs from what it was taken for moves only the rows
    // below it.
    const { start } = shown.current;
    b.querySelectorAll<HTMLElement>(":scope > .log-line").forEach((row, k) => {
      const h = row.getBoundingClientRect().height;
      if (h > 0) heights.current.set(first + start + k, h);
    });
    if (heights.current.size > 4 * Math.max(lines.length, 100))
      for (const n of heights.current.keys()) if (n < first) heights.current.delete(n);

    const now = plan(b.clientHeight, b.scrollTop);
    const most = Math.max(0, contentHeight(b, now.total) - b.clientHeight);
    if (following.current) {
      // A screenful or more at once is no longer read as it passes: jump there. So does a box
      // that takes turns with others, whose slide would run on into their frames.
      if (most - b.scrollTop > b.clientHeight || boxTurns.shared()) jumpTo(b, b.scrollHeight || most);
      else b.scrollTop = b.scrollHeight || most;
    } else {
      const top = now.top(most);
      if (Math.abs(b.scrollTop - top) >= 0.5) jumpTo(b, top);
    }
    lastTop.current = b.scrollTop;
    // Rows that turned out shorter than estimated, or a box of another height than guessed, may
    // leave part of the view bare: show more.
    if (!covered(now.rows)) redraw(0);
  });

  // A narrower or wider box wraps its lines again: one that follows stays at the newest line,
  // and one that does not keeps the reader's line at the top.
  useEffect(() => {
    const b = box.current;
    if (!b) return;
    const resized = () => {
      if (following.current) b.scrollTop = b.scrollHeight;
      if (lineWidth(b) !== size.current.width || !covered(latestPlan.current(b.clientHeight, b.scrollTop).rows))
        redraw(0);
    };
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", resized);
      return () => window.removeEventListener("resize", resized);
    }
    const watch = new ResizeObserver(resized);
    watch.observe(b);
    return () => watch.disconnect();
  }, []);

  return (
    <div
      class="log-terminal"
      ref={box}
      onScroll={onScroll}
      onKeyDown={onKeyDown}
      role="log"
      aria-label="Ship log"
      tabIndex={0}
    >
      <div class="log-probe" ref={probe} aria-hidden="true" />
      <div class="log-space" style={{ height: `${tops[rows.start]}px` }} />
      {lines.slice(rows.start, rows.end).map((line, k) => (
        <div
          key={first + rows.start + k}
          class={line.startsWith("[hollin]") ? "log-line log-line-own" : "log-line"}
        >
          {line}
        </div>
      ))}
      <div class="log-space" style={{ height: `${total - tops[rows.end]}px` }} />
      <div class="log-end" />
    </div>
  );
}
