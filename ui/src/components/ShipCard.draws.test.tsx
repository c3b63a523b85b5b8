// How often a card is drawn: once as it comes, and what answers later draw only the part they change.
// The card reads its status label once per draw, so a counting double of it counts the draws.
import { act, fireEvent, render } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fixedLog } from "../lib/logFeed";
import { ship } from "../test/ships";
import { ShipCard } from "./ShipCard";

const counted = vi.hoisted(() => ({ draws: 0 }));
vi.mock("../lib/status", async (original) => {
  const real = await original<typeof import("../lib/status")>();
  return {
    ...real,
    statusLabel: (status: string) => {
      counted.draws++;
      return real.statusLabel(status);
    },
  };
});

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 108 108"><rect width="108" height="108"/></svg>';
let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
  counted.draws = 0;
});

// Draws the card and lets the answers given at once come in.
async function renderCard(azimuthName: string, shipIcon = "") {
  const record = ship({ pierPath: "/piers/zod", name: "zod", azimuthName, shipIcon });
  render(<ShipCard ship={record} logs={fixedLog([])} onStop={async () => null} onRestart={async () => null} />);
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}
const picture = () => document.querySelector(".ship-picture")!;

describe("card draws", () => {
  it("a card with a name is drawn once; its sigil's answer draws only the picture", async () => {
    await renderCard("~zod");
    expect(picture().textContent).toBe("...");
    await fake.answer("render_sigil", SVG);
    expect(picture().querySelector("img")!.getAttribute("alt")).toBe("~zod sigil");
    expect(counted.draws).toBe(1);
  });

  it("a card without a name is drawn once", async () => {
    await renderCard("");
    expect(picture().textContent).toBe("🛸");
    expect(fake.callsOf("render_sigil")).toHaveLength(0);
    expect(counted.draws).toBe(1);
  });

  it("a card with an icon is drawn once, and the icon failing to load draws only the picture", async () => {
    fake.respond("render_sigil", SVG);
    await renderCard("~zod", "/2B50.svg");
    expect(picture().querySelector("img")!.getAttribute("src")).toBe("/2B50.svg");
    fireEvent.error(picture().querySelector("img")!);
    expect(picture().querySelector("img")!.getAttribute("alt")).toBe("~zod sigil");
    expect(counted.draws).toBe(1);
  });
});
