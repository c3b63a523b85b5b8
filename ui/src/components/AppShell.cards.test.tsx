// How often the frame draws its ship cards again, with the cards replaced by counting doubles.
import { fireEvent, render } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ship } from "../test/ships";
import { AppShell } from "./AppShell";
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
        {props.logs.length} lines from {props.firstLine ?? 0}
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
  it("a batch of lines for one ship draws that ship's card again and leaves the others alone", async () => {
    render(<AppShell />);
    await fake.answer("get_running_ships", ships);
    const before = new Map(cards.draws);
    fake.emitBatch(Array.from({ length: 50 }, (_, i) => ["ship-log", { pier_path: "/p/nec", line: `nec ${i}` }] as const));
    expect(cards.draws.get("/p/nec")).toBe(before.get("/p/nec")! + 1);
    expect(cards.draws.get("/p/zod")).toBe(before.get("/p/zod"));
    expect(cards.draws.get("/p/bud")).toBe(before.get("/p/bud"));
    expect(cards.props.get("/p/nec")!.logs).toHaveLength(50);

    // The actions a card was given still act for its own ship after the frame has been drawn again.
    fireEvent.click(document.querySelector('[aria-label="/p/zod"] button')!);
    expect(fake.next("stop_ship_main").args).toEqual({ pierPath: "/p/zod" });
  });
});
