// What a flood of log lines changes in the page: the log box of its ship, and nothing else. Seen
// as the engine sees it, by every change to the page's nodes outside the box.
import { act, fireEvent, render, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ship } from "../test/ships";
import { AppShell } from "./AppShell";

vi.mock("./UpdateChecker", () => ({ checkForUpdate: async () => ({ status: "none" }) }));

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 108 108"><rect width="108" height="108"/></svg>';
let fake: FakeBridge;
let watch: MutationObserver | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  fake.respond("plugin:app|version", "0.1.6");
  fake.respond("render_sigil", SVG);
});
afterEach(() => {
  watch?.disconnect();
  watch = null;
});

// Every change below `root` that is not inside a log box, described.
function changesOutsideTheBoxes(root: Element): () => string[] {
  const seen: string[] = [];
  const inBox = (n: Node) => !!(n instanceof Element ? n : n.parentElement)?.closest(".log-terminal");
  watch = new MutationObserver((records) => {
    for (const r of records) {
      if (inBox(r.target)) continue;
      const where = r.target instanceof Element ? r.target : r.target.parentElement;
      seen.push(`${r.type} ${r.attributeName ?? ""} under ${where?.className || where?.tagName}`);
    }
  });
  watch.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  return () => [...seen, ...watch!.takeRecords().filter((r) => !inBox(r.target)).map((r) => r.type)];
}

const nextFrame = () =>
  act(() => {
    vi.advanceTimersToNextFrame();
  });

const batch = (pier: string, from: number, n: number) =>
  Array.from({ length: n }, (_, i) => ["ship-log", { pier_path: pier, line: `line ${from + i}` }] as const);

describe("a flood of log lines", () => {
  // [what the cards show: nickname, error texts left empty or not]
  const cases = [
    { what: "a running ship with its name", record: { nickname: "", azimuthName: "~zod" } },
    { what: "a nicknamed ship without an azimuth name", record: { nickname: "Home", azimuthName: "" } },
  ];

  it.each(cases)("changes only the open log box: $what", async ({ record }) => {
    const zod = ship({ pierPath: "/p/zod", status: "running", url: "http://localhost:8080", ...record });
    const nec = ship({ pierPath: "/p/nec", status: "stopped", azimuthName: "~nec" });
    const view = render(<AppShell />);
    await fake.answer("get_running_ships", [zod, nec]);
    const cards = [...view.container.querySelectorAll("article")];
    for (const c of cards) fireEvent.click(within(c).getByRole("button", { name: /Terminal/ }));
    const box = within(cards[0]).getByRole("log");
    const changes = changesOutsideTheBoxes(view.container);

    for (let b = 0; b < 5; b++) fake.emitBatch(batch(zod.pierPath, b * 40, 40));
    await Promise.resolve();

    expect(changes()).toEqual([]);
    // The box did take the lines.
    const rows = [...box.querySelectorAll(".log-line")];
    expect(rows.at(-1)?.textContent).toBe("line 199");
    expect(within(cards[1]).getByRole("log").querySelectorAll(".log-line")).toHaveLength(0);
  });

  // The page is drawn without compositing: two boxes changed in one frame would have the engine
  // repaint all that lies between them.
  it("lets the open boxes of ships printing at once take their lines in turn, a box a frame", async () => {
    const zod = ship({ pierPath: "/p/zod", status: "running", azimuthName: "~zod" });
    const nec = ship({ pierPath: "/p/nec", status: "running", azimuthName: "~nec" });
    const view = render(<AppShell />);
    await fake.answer("get_running_ships", [zod, nec]);
    const cards = [...view.container.querySelectorAll("article")];
    for (const c of cards) fireEvent.click(within(c).getByRole("button", { name: /Terminal/ }));
    const newest = () =>
      cards.map((c) => [...within(c).getByRole("log").querySelectorAll(".log-line")].at(-1)?.textContent ?? "");
    const both = (n: number) => [...batch(zod.pierPath, n, 1), ...batch(nec.pierPath, n, 1)];

    fake.emitBatch(both(0));
    const first = newest();
    expect(first.filter((l) => l === "line 0")).toHaveLength(1);
    // The next frame draws that box; the one after it, the other.
    nextFrame();
    expect(newest()).toEqual(first);
    nextFrame();
    expect(newest()).toEqual(["line 0", "line 0"]);
    // While both go on printing, each frame shows one box's new lines, and neither falls behind.
    for (let n = 1; n <= 4; n++) {
      const before = newest();
      fake.emitBatch(both(n));
      nextFrame();
      const after = newest();
      expect(after.filter((l, i) => l !== before[i])).toHaveLength(1);
    }
    nextFrame();
    nextFrame();
    expect(newest()).toEqual(["line 4", "line 4"]);
  });
});
