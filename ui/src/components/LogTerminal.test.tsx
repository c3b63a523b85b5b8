import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";

import { stubs } from "../test/stubs";
import { LogTerminal } from "./LogTerminal";

// jsdom lays nothing out: give the box a size, with `height` px of lines in a 280 px window.
function sized(box: HTMLElement, height: () => number) {
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => 280 });
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: height });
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
