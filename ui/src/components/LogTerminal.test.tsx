import { act, fireEvent, render, screen } from "@testing-library/preact";
import { useEffect, useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { appendLogLines, EMPTY_LOG, type LogBuffer } from "../lib/logBuffer";
import { stubs } from "../test/stubs";
import { advance } from "../test/timers";
import { LogTerminal } from "./LogTerminal";

// jsdom lays nothing out: give the box a size, with `height` px of lines in a 280 px window.
function sized(box: HTMLElement, height: () => number) {
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => 280 });
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: height });
}

// A ResizeObserver whose callbacks the test calls: the box's size changes when it says so.
function watchResizes(): Array<() => void> {
  const resized: Array<() => void> = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(callback: () => void) {
        resized.push(callback);
      }
      observe() {}
      disconnect() {}
    },
  );
  return resized;
}

describe("LogTerminal", () => {
  it("colours the program's own lines green and every other line blue, as given", () => {
    const lines = ["[hollin] Starting", "[hollin]x", "[stderr] [hollin] no", "  ames: on  ", ""];
    render(<LogTerminal lines={lines} />);
    const rows = [...screen.getByRole("log").querySelectorAll(".log-line")];
    expect(rows.map((r) => r.textContent)).toEqual(lines);
    expect(rows.map((r) => r.classList.contains("log-line-own"))).toEqual([true, true, false, false, false]);
  });

  it("keeps the rows of the lines that stay when the buffer slides on, and changes no text in them", () => {
    const numbered = (first: number, n: number) => Array.from({ length: n }, (_, i) => `line ${first + i}`);
    const { rerender } = render(<LogTerminal lines={numbered(0, 301)} first={0} />);
    const box = screen.getByRole("log");
    const rowOf = (text: string) => [...box.querySelectorAll(".log-line")].find((r) => r.textContent === text);
    const kept = rowOf("line 200")!;
    const texts = new Map([...box.querySelectorAll(".log-line")].map((r) => [r, r.firstChild]));

    // A batch of 150 lines: the oldest 150 go, the new 150 come, the other rows are left as they were.
    rerender(<LogTerminal lines={numbered(150, 301)} first={150} />);
    const rows = [...box.querySelectorAll(".log-line")];
    expect(rows.map((r) => r.textContent)).toEqual(numbered(150, 301));
    expect(rowOf("line 200")).toBe(kept);
    expect(rows.slice(0, 151).every((r) => texts.has(r) && texts.get(r) === r.firstChild)).toBe(true);
    expect(rows.slice(151).some((r) => texts.has(r))).toBe(false);
  });

  it("out of the window's view takes no new lines, and shows the newest once in view again", () => {
    const told: Array<(seen: Array<{ isIntersecting: boolean }>) => void> = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: (seen: Array<{ isIntersecting: boolean }>) => void) {
          told.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    const numbered = (first: number, n: number) => Array.from({ length: n }, (_, i) => `line ${first + i}`);
    const { rerender } = render(<LogTerminal lines={numbered(0, 10)} first={0} />);
    const shown = () => [...screen.getByRole("log").querySelectorAll(".log-line")].map((r) => r.textContent);
    const seen = (isIntersecting: boolean) => act(() => told.forEach((tell) => tell([{ isIntersecting }])));

    seen(false);
    rerender(<LogTerminal lines={numbered(0, 20)} first={0} />);
    rerender(<LogTerminal lines={numbered(5, 301)} first={5} />);
    expect(shown()).toEqual(numbered(0, 10));
    seen(true);
    expect(shown()).toEqual(numbered(5, 301));
    rerender(<LogTerminal lines={numbered(6, 301)} first={6} />);
    expect(shown()).toEqual(numbered(6, 301));
    vi.unstubAllGlobals();
  });

  it("shows markup in a line as text", () => {
    render(<LogTerminal lines={['<img src=x onerror="alert(1)">']} />);
    const box = screen.getByRole("log");
    expect(box.querySelector("img")).toBeNull();
    expect(box.textContent).toBe('<img src=x onerror="alert(1)">');
  });

  it("follows new lines while at the bottom, stays put once scrolled up, follows again at the bottom", () => {
    let height = 600;
    const { rerender } = render(<LogTerminal lines={["a"]} />);
    const box = screen.getByRole("log");
    sized(box, () => height);

    rerender(<LogTerminal lines={["a", "b"]} />);
    expect(box.scrollTop).toBe(600);
    fireEvent.scroll(box);  // as the browser reports our own scroll

    // The reader scrolls up to read.
    box.scrollTop = 100;
    fireEvent.scroll(box);
    height = 700;
    rerender(<LogTerminal lines={["a", "b", "c"]} />);
    expect(box.scrollTop).toBe(100);

    // Back at the bottom: follows again.
    box.scrollTop = 700 - 280;
    fireEvent.scroll(box);
    height = 800;
    rerender(<LogTerminal lines={["a", "b", "c", "d"]} />);
    expect(box.scrollTop).toBe(800);
    // Only the box moves: nothing is scrolled into view, so the page stays where it is.
    expect(stubs.scrolledIntoView).toEqual([]);
  });

  it("stays at the newest line when a resize wraps the lines again, unless the reader scrolled up", () => {
    const resized = watchResizes();
    let height = 600;
    render(<LogTerminal lines={["a", "b"]} />);
    const box = screen.getByRole("log");
    sized(box, () => height);
    box.scrollTop = 600 - 280;
    fireEvent.scroll(box);

    // Narrower: the same lines take more rows.
    height = 900;
    resized.forEach((f) => f());
    expect(box.scrollTop).toBe(900);

    box.scrollTop = 100;
    fireEvent.scroll(box);
    height = 1200;
    resized.forEach((f) => f());
    expect(box.scrollTop).toBe(100);
    vi.unstubAllGlobals();
  });

  it("our own scrolling on the way down does not count as the reader leaving the bottom", () => {
    let height = 600;
    const { rerender } = render(<LogTerminal lines={["a"]} />);
    const box = screen.getByRole("log");
    sized(box, () => height);
    // A smooth scroll passes through positions short of the bottom, each higher than the last.
    for (const top of [50, 200, 320]) {
      box.scrollTop = top;
      fireEvent.scroll(box);
    }
    height = 650;
    rerender(<LogTerminal lines={["a", "b"]} />);
    expect(box.scrollTop).toBe(650);
  });
});

// ---- the box as the window lays it out ----

// jsdom lays nothing out, so the boxes of these tests are laid out here as the browser does: a
// view of 280 px with 12 px of inner space, rows of `rowHeight` px at the box's width (1.2em of the
// 12 px font a line), the spacers at their heights, and a scroll position in whole pixels that
// stays within the content.
const VIEW = 280;
const PAD = 12;
const layout = {
  width: 600,
  // Whether a change of the scroll position is reported by a scroll event a moment later, as the
  // browser does (for tests on fake timers).
  reportScrolls: false,
  rowHeight: (text: string, width: number) => 14.4 * Math.max(1, Math.ceil((text.length * 7) / width)),
};
const scrolled = new WeakMap<Element, number>();
const jumps: number[] = [];

function heightOf(el: Element): number {
  if (el.classList.contains("log-line")) return layout.rowHeight(el.textContent ?? "", layout.width);
  if (el.classList.contains("log-space")) return parseFloat((el as HTMLElement).style.height) || 0;
  return 0;
}
function contentOf(box: Element): number {
  return 2 * PAD + [...box.children].reduce((sum, el) => sum + heightOf(el), 0);
}
const isBox = (el: Element) => el.classList.contains("log-terminal");

function layOutBoxes(): () => void {
  const own = (key: string, get: (el: Element) => number, set?: (el: Element, v: number) => void) => {
    const base = Object.getOwnPropertyDescriptor(Element.prototype, key)!;
    Object.defineProperty(HTMLElement.prototype, key, {
      configurable: true,
      get(this: Element) {
        return isBox(this) ? get(this) : base.get!.call(this);
      },
      set(this: Element, v: number) {
        if (isBox(this) && set) set(this, v);
        else base.set?.call(this, v);
      },
    });
  };
  own("clientHeight", () => VIEW);
  own("clientWidth", () => layout.width + 2 * PAD);
  own("scrollHeight", contentOf);
  own("scrollTop", (el) => scrolled.get(el) ?? 0, (el, v) => {
    const before = scrolled.get(el) ?? 0;
    scrolled.set(el, Math.floor(Math.max(0, Math.min(v, contentOf(el) - VIEW))));
    if (layout.reportScrolls && scrolled.get(el) !== before) setTimeout(() => fireEvent.scroll(el), 0);
  });
  const rect = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const probe = this.classList.contains("log-probe");
    return { width: probe ? 70 : layout.width, height: probe ? 14.4 : heightOf(this) } as DOMRect;
  });
  (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo = function (this: HTMLElement, o: ScrollToOptions) {
    jumps.push(o.top ?? 0);
    this.scrollTop = o.top ?? 0;
  };
  return () => {
    for (const key of ["clientHeight", "clientWidth", "scrollHeight", "scrollTop"])
      delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key];
    delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
    rect.mockRestore();
  };
}

// The lines a person sees in the box: its rows that reach into the view, top to bottom.
function inView(box: Element): string[] {
  const out: string[] = [];
  let y = PAD;
  for (const el of box.children) {
    const h = heightOf(el);
    if (el.classList.contains("log-line") && y + h > box.scrollTop && y < box.scrollTop + VIEW)
      out.push(el.textContent ?? "");
    y += h;
  }
  return out;
}

// The reader scrolls to `top`, and the browser reports it.
function scrollTo(box: Element, top: number) {
  box.scrollTop = top;
  fireEvent.scroll(box);
}

const numbered = (from: number, n: number, text = "ack") => Array.from({ length: n }, (_, i) => `${text} ${from + i}`);

// A ship that prints a line every `everyMs`, into a buffer as the frame keeps it.
function Printing({ start, everyMs }: { start: LogBuffer; everyMs: number }) {
  const [log, setLog] = useState(start);
  useEffect(() => {
    const id = setInterval(
      () => setLog((b) => appendLogLines(b, [`ack ${b.first + b.lines.length}`])),
      everyMs,
    );
    return () => clearInterval(id);
  }, []);
  return <LogTerminal lines={log.lines} first={log.first} />;
}

describe("LogTerminal in a laid-out box", () => {
  let restore: () => void;
  beforeEach(() => {
    layout.width = 600;
    layout.reportScrolls = false;
    jumps.length = 0;
    restore = layOutBoxes();
  });
  afterEach(() => restore());

  it("lays out only the rows around the view, and follows the newest line while at the bottom", () => {
    let log = EMPTY_LOG;
    const { rerender } = render(<LogTerminal lines={log.lines} first={log.first} />);
    const box = screen.getByRole("log");
    for (const n of [1, 300, 5, 1000]) {
      log = appendLogLines(log, numbered(log.first + log.lines.length, n));
      rerender(<LogTerminal lines={log.lines} first={log.first} />);
      fireEvent.scroll(box);
      const shown = inView(box);
      expect(shown[shown.length - 1]).toBe(log.lines[log.lines.length - 1]);
      expect(box.scrollTop).toBe(Math.floor(Math.max(0, box.scrollHeight - VIEW)));
      // The view's 20 rows and a few more: never the whole buffer.
      expect(box.querySelectorAll(".log-line").length).toBeLessThan(30);
    }
    expect(log.lines.length).toBe(301);
    // All of the buffer is still there to scroll to: the box has its full height.
    expect(box.scrollHeight).toBeCloseTo(2 * PAD + 301 * 14.4);
    scrollTo(box, 0);
    expect(inView(box)[0]).toBe("ack 1005");
    expect(box.querySelectorAll(".log-line").length).toBeLessThan(30);
  });

  it("keeps a reader's place while rows leave the top, and follows again once they are back at the bottom", () => {
    vi.useFakeTimers();
    layout.reportScrolls = true;
    const start = { first: 0, lines: numbered(0, 301) };
    render(<Printing start={start} everyMs={50} />);
    const box = screen.getByRole("log");
    // Time passes a line at a time, each drawn before the next comes.
    const wait = (ms: number) => {
      for (let t = 0; t < ms; t += 50) advance(50);
    };
    box.scrollTop = 1500;
    advance(0);
    const read = inView(box);
    expect(read[0]).toBe("ack 103");

    // 3.5 s of lines, 70 of them, each taking a row off the top.
    wait(3500);
    expect(inView(box)).toEqual(read);
    // Moved at once, not by a smooth scroll that would be seen to slide.
    expect(jumps.length).toBeGreaterThanOrEqual(70);
    wait(500);
    expect(inView(box)).toEqual(read);

    // Once the reader's line has gone, the view holds the oldest line there is.
    wait(2000);
    expect(box.scrollTop).toBe(0);
    expect(inView(box)[0]).toBe("ack 120");

    box.scrollTop = box.scrollHeight - VIEW;
    wait(1000);
    const shown = inView(box);
    expect(shown[shown.length - 1]).toBe("ack 440");
    expect(box.scrollTop).toBe(Math.floor(box.scrollHeight - VIEW));
  });

  it("is a focus stop whose keys scroll it: Up, Page Up and Home leave the newest line, End or Down to the bottom follow it again", () => {
    let log: LogBuffer = { first: 0, lines: numbered(0, 301) };
    const { rerender } = render(<LogTerminal lines={log.lines} first={log.first} />);
    const box = screen.getByRole("log");
    const more = (n: number) => {
      log = appendLogLines(log, numbered(log.first + log.lines.length, n));
      rerender(<LogTerminal lines={log.lines} first={log.first} />);
    };
    const bottom = () => Math.floor(box.scrollHeight - VIEW);
    const newest = () => inView(box)[inView(box).length - 1];
    // Each key is the box's alone: the page around it does not scroll as well.
    const press = (key: string) => expect(fireEvent.keyDown(box, { key })).toBe(false);
    expect(box.tabIndex).toBe(0);
    box.focus();
    expect(document.activeElement).toBe(box);
    expect(box.scrollTop).toBe(bottom());

    press("ArrowUp");
    expect(box.scrollTop).toBe(bottom() - 15);
    press("PageUp");
    expect(box.scrollTop).toBe(bottom() - 15 - 266);
    const read = inView(box);
    more(5);
    expect(inView(box)).toEqual(read);

    press("Home");
    expect(box.scrollTop).toBe(0);
    expect(inView(box)[0]).toBe(log.lines[0]);
    press("PageDown");
    press("ArrowDown");
    expect(box.scrollTop).toBe(265 + 14);
    const further = inView(box);
    more(5);
    expect(inView(box)).toEqual(further);

    press("End");
    expect(box.scrollTop).toBe(bottom());
    more(5);
    expect(newest()).toBe(log.lines[log.lines.length - 1]);
    expect(box.scrollTop).toBe(bottom());

    // Down to the bottom follows again too.
    press("PageUp");
    press("PageUp");
    more(5);
    expect(box.scrollTop).toBeLessThan(bottom() - VIEW);
    for (let i = 0; i < 3; i++) press("PageDown");
    expect(box.scrollTop).toBe(bottom());
    more(5);
    expect(newest()).toBe(log.lines[log.lines.length - 1]);

    // Other keys, and keys held with a modifier, are left to the page.
    expect(fireEvent.keyDown(box, { key: "a" })).toBe(true);
    expect(fireEvent.keyDown(box, { key: "Home", ctrlKey: true })).toBe(true);
    expect(box.scrollTop).toBe(bottom());
  });

  it("keeps the rows in view, and a selection in them, while new lines come below and rows leave above", () => {
    let log: LogBuffer = { first: 0, lines: numbered(0, 301) };
    const { rerender } = render(<LogTerminal lines={log.lines} first={log.first} />);
    const box = screen.getByRole("log");
    scrollTo(box, 1000);
    const row = [...box.querySelectorAll(".log-line")].find((r) => r.textContent === inView(box)[2])!;
    const selection = window.getSelection()!;
    selection.selectAllChildren(row);

    log = appendLogLines(log, numbered(301, 40));
    rerender(<LogTerminal lines={log.lines} first={log.first} />);
    expect(row.isConnected).toBe(true);
    expect(inView(box)[2]).toBe(row.textContent);
    expect(selection.toString()).toBe(row.textContent);
  });

  it("wraps long lines onto several rows and keeps the place and the bottom when a resize wraps them again", () => {
    const resized = watchResizes();
    const long = (n: number) => `line ${n} ${"x".repeat(n % 3 === 0 ? 300 : 20)}`;
    const lines = Array.from({ length: 301 }, (_, i) => long(i));
    const { rerender, unmount } = render(<LogTerminal lines={lines} />);
    const box = screen.getByRole("log");
    const last = () => inView(box)[inView(box).length - 1];
    expect(last()).toBe(long(300));
    expect(box.scrollHeight).toBe(contentOf(box));

    // Narrower: the long lines take more rows. The box still ends at the newest line.
    layout.width = 300;
    act(() => resized.forEach((f) => f()));
    expect(last()).toBe(long(300));
    expect(box.scrollTop).toBe(Math.floor(box.scrollHeight - VIEW));

    // A reader at line 150 stays there through a resize and through new lines.
    const at = [...box.querySelectorAll(".log-line")];
    scrollTo(box, box.scrollTop - 2000);
    const top = inView(box)[0];
    expect(at.length).toBeGreaterThan(0);
    layout.width = 500;
    act(() => resized.forEach((f) => f()));
    expect(inView(box)[0]).toBe(top);
    rerender(<LogTerminal lines={[...lines.slice(5), long(301), long(302), long(303), long(304), long(305)]} first={5} />);
    expect(inView(box)[0]).toBe(top);
    unmount();
    vi.unstubAllGlobals();
  });
});
