// The banner of the data files the program could not read at start, in the frame.
import { render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { advanceAsync } from "../test/timers";
import { AppShell, REFRESH_MS } from "./AppShell";

let fake: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.useFakeTimers();
  fake = installFakeBridge();
  fake.respond("plugin:app|version", "0.1.6");
  fake.respond("plugin:updater|check", null);
  fake.respond("get_running_ships", []);
});

const banner = () => screen.queryByRole("alert", { name: "Data files not read" });

describe("unread data files banner", () => {
  it("says each file, the system's reason and that nothing is saved to it, for the whole run", async () => {
    render(<AppShell />);
    await fake.answer("list_unread_data_files", [
      { file: "/home/u/.local/share/hollin/hollin_ships.json", error: "Permission denied (os error 13)" },
      { file: "/d/<b>hollin_schedules.json</b>", error: "Input/output error (os error 5)" },
      { file: 7, error: "not a file entry" },
    ]);
    const paragraphs = Array.from(banner()!.querySelectorAll("p")).map((p) => p.textContent);
    expect(paragraphs).toEqual([
      "hollin could not read /home/u/.local/share/hollin/hollin_ships.json when it started: Permission denied " +
        "(os error 13). Nothing is saved to it until hollin is started again once it can be read.",
      "hollin could not read /d/<b>hollin_schedules.json</b> when it started: Input/output error (os error 5). " +
        "Nothing is saved to it until hollin is started again once it can be read.",
    ]);
    expect(banner()!.querySelector("b")).toBeNull();
    // The empty list and the refreshes that follow leave it where it is.
    expect(screen.getByText("No servers booted yet")).toBeTruthy();
    await advanceAsync(REFRESH_MS * 3);
    expect(banner()).not.toBeNull();
    expect(fake.callsOf("list_unread_data_files")).toHaveLength(1);
  });

  it("shows nothing when every file was read, or when the question fails", async () => {
    const first = render(<AppShell />);
    await fake.answer("list_unread_data_files", []);
    expect(banner()).toBeNull();
    first.unmount();
    render(<AppShell />);
    await fake.fail("list_unread_data_files", "no such command");
    expect(banner()).toBeNull();
  });
});
