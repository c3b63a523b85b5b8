import { act, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { useNarrow } from "./narrow";

function Box() {
  const { box, narrow } = useNarrow(500);
  return <div ref={box}>{narrow ? "narrow" : "wide"}</div>;
}

describe("narrow box", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("follows the window's resizes where the box cannot be observed", () => {
    let width = 499;
    vi.stubGlobal("ResizeObserver", undefined);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => ({ width }) as DOMRect);
    const removed = vi.spyOn(window, "removeEventListener");
    const view = render(<Box />);
    expect(view.container.textContent).toBe("narrow");
    width = 500;
    act(() => {
      window.dispatchEvent(new Event("resize"));
    });
    expect(view.container.textContent).toBe("wide");
    view.unmount();
    expect(removed.mock.calls.some(([type]) => type === "resize")).toBe(true);
  });
});
