import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";

import { advance } from "../test/timers";
import { SETTLE_MS, useSecondClick } from "./secondClick";

function ConfirmButton({ onConfirm }: { onConfirm: () => void }) {
  const confirm = useSecondClick();
  return <button onClick={() => confirm.click(onConfirm)}>{confirm.armed ? "Click again to stop" : "Stop"}</button>;
}

describe("second-click confirmation", () => {
  it("acts on the second click within 3,000 ms, and only arms again after", () => {
    vi.useFakeTimers();
    const onConfirm = vi.fn();
    render(<ConfirmButton onConfirm={onConfirm} />);

    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(screen.getByRole("button").textContent).toBe("Click again to stop");
    advance(2999);
    fireEvent.click(screen.getByRole("button", { name: "Click again to stop" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button").textContent).toBe("Stop");

    // Armed again, then left: at 3,000 ms it falls back and a click only arms.
    fireEvent.click(screen.getByRole("button"));
    advance(3000);
    expect(screen.getByRole("button").textContent).toBe("Stop");
    fireEvent.click(screen.getByRole("button"));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button").textContent).toBe("Click again to stop");
  });

  it("takes no confirmation from the rest of a double-click, and a deliberate one after it", () => {
    vi.useFakeTimers();
    const onConfirm = vi.fn();
    render(<ConfirmButton onConfirm={onConfirm} />);

    // An ordinary double-click: the armed label comes under the pointer and gets the second click.
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    advance(120);
    fireEvent.click(screen.getByRole("button", { name: "Click again to stop" }));
    expect(onConfirm).not.toHaveBeenCalled();
    // Still armed: clicks sooner than the settling time change nothing.
    advance(SETTLE_MS - 121);
    fireEvent.click(screen.getByRole("button"));
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByRole("button").textContent).toBe("Click again to stop");
    advance(1);
    fireEvent.click(screen.getByRole("button", { name: "Click again to stop" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);

    // Armed again: the early clicks do not move the fall-back, 3,000 ms after the arming click.
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    advance(100);
    fireEvent.click(screen.getByRole("button"));
    advance(2899);
    expect(screen.getByRole("button").textContent).toBe("Click again to stop");
    advance(1);
    expect(screen.getByRole("button").textContent).toBe("Stop");
    // And a fresh arming settles afresh.
    fireEvent.click(screen.getByRole("button"));
    fireEvent.click(screen.getByRole("button"));
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});
