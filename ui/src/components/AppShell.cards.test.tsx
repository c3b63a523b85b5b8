// How often the frame draws its ship cards again, with the cards replaced by counting doubles.
import { fireEvent, render } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ship } from "../test/ships";
import { advance } from "../test/timers";
import type { ShipInfo } from "../lib/shipInfo";
import { AppShell, REFRESH_MS } from "./AppShell";
import type { ShipCardProps } from "./ShipCard";

const cards = vi.hoisted(() => ({ draws: new Map<string, number>(), props: new Map<string, ShipCardProps>() }));

vi.mock("./ShipCard", () => ({
  ShipCard: (props: ShipCardProps) => {
    const pier = props.ship.pierPath;
    cards.draws.set(pier, (cards.draws.get(pier) ?? 0) + 1);
    cards.props.set(pier, props);
    return (
      <article aria-label={pier}>
        <button onClick={() => void props.onStop()}>Stop</button>
        {props.logs.current().lines.length} lines from {props.logs.current().first}
      </article>
    );
  },
}));
vi.mock("./UpdateChecker", () => ({ checkForUpdate: async () => ({ status: "none" }) }));

const ships = [ship({ pierPath: "/p/zod", status: "running" }), ship({ pierPath: "/p/nec" }), ship({ pierPath: "/p/bud" })];
let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  fake.respond("plugin:app|version", "0.1.6");
  cards.draws.clear();
  cards.props.clear();
});

describe("ship cards and log batches", () => {
  it("a batch of lines for one ship draws no card: the ship's log feed takes them", async () => {
    render(<AppShell />);
    await fake.answer("get_running_ships", ships);
    const before = new Map(cards.draws);
    const feed = cards.props.get("/p/nec")!.logs;
    let told = 0;
    const release = feed.watch(() => told++);
    fake.emitBatch(Array.from({ length: 50 }, (_, i) => ["ship-log", { pier_path: "/p/nec", line: `nec ${i}` }] as const));
    expect(cards.draws).toEqual(before);
    expect(told).toBe(1);
    expect(feed.current().lines).toHaveLength(50);
    expect(cards.props.get("/p/zod")!.logs.current().lines).toHaveLength(0);
    release();

    // The actions a card was given still act for its own ship after the frame has been drawn again.
    fireEvent.click(document.querySelector('[aria-label="/p/zod"] button')!);
    expect(fake.next("stop_ship_main").args).toEqual({ pierPath: "/p/zod" });
  });
});

describe("ship cards and refreshes", () => {
  // Every answer is a new list of new records, as the native side sends it.
  const copy = (list: ShipInfo[]) => structuredClone(list);
  const drawsOf = (list: ShipInfo[]) => list.map((s) => cards.draws.get(s.pierPath) ?? 0);

  it("thirty refreshes of the same 2,000 ships draw no card again and keep the records shown", async () => {
    const many = Array.from({ length: 2000 }, (_, i) =>
      ship({ pierPath: `/p/ship-${i}`, azimuthName: `~ship-${i}`, status: i % 3 ? "stopped" : "running" }),
    );
    render(<AppShell />);
    await fake.answer("get_running_ships", copy(many));
    const shown = many.map((s) => cards.props.get(s.pierPath)!.ship);
    for (let i = 0; i < 30; i++) {
      advance(REFRESH_MS);
      await fake.answer("get_running_ships", copy(many));
    }
    expect(fake.callsOf("get_running_ships")).toHaveLength(31);
    expect(new Set(drawsOf(many))).toEqual(new Set([1]));
    expect(many.every((s, i) => cards.props.get(s.pierPath)!.ship === shown[i])).toBe(true);
  });

  // [what, the list the refresh brings, the piers whose cards are drawn again]
  const changed = { ...ships[1], status: "running", url: "http://localhost:8081" };
  const added = ship({ pierPath: "/p/wes" });
  const cases: Array<[string, ShipInfo[], string[]]> = [
    ["one ship changed", [ships[0], changed, ships[2]], ["/p/nec"]],
    ["a ship added", [...ships, added], ["/p/wes"]],
    ["a ship gone", [ships[0], ships[2]], []],
    ["the same ships in another order", [ships[2], ships[0], ships[1]], []],
    ["a record with a key more", [ships[0], { ...ships[1], extra: 1 } as ShipInfo, ships[2]], ["/p/nec"]],
  ];
  it.each(cases)("%s: only the cards whose records changed are drawn again", async (_what, next, drawn) => {
    render(<AppShell />);
    await fake.answer("get_running_ships", copy(ships));
    const before = new Map(cards.draws);
    advance(REFRESH_MS);
    await fake.answer("get_running_ships", copy(next));
    const again = next.filter((s) => (cards.draws.get(s.pierPath) ?? 0) > (before.get(s.pierPath) ?? 0));
    expect(again.map((s) => s.pierPath)).toEqual(drawn);
    expect([...document.querySelectorAll("article")].map((a) => a.getAttribute("aria-label"))).toEqual(
      next.map((s) => s.pierPath),
    );
    // A card drawn again shows its new record.
    for (const pier of drawn) expect(cards.props.get(pier)!.ship).toEqual(next.find((s) => s.pierPath === pier));
  });
});
