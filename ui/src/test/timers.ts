// Moves the fake clock (vi.useFakeTimers) and renders what the timers changed.
import { act } from "@testing-library/preact";
import { vi } from "vitest";

export function advance(ms: number): void {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

// The same, and lets the promises the timers started settle before rendering.
export async function advanceAsync(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
