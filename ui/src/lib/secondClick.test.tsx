import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";

import { advance } from "../test/timers";
import { useSecondClick } from "./secondClick";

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
});
