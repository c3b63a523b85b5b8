import { act, render } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { describe, expect, it } from "vitest";

import { sameProps, steady } from "./steady";

describe("steady components", () => {
  // [what, a, b, same]
  const f = () => {};
  const cases: Array<[string, object, object, boolean]> = [
    ["same values", { a: 1, b: "x", f }, { a: 1, b: "x", f }, true],
    ["one value differs", { a: 1, b: "x" }, { a: 1, b: "y" }, false],
    ["a new function", { f }, { f: () => {} }, false],
    ["a new array of the same lines", { l: ["a"] }, { l: ["a"] }, false],
    ["a key more", { a: 1 }, { a: 1, b: undefined }, false],
    ["another key", { a: 1 }, { b: 1 }, false],
    ["NaN is itself", { a: NaN }, { a: NaN }, true],
  ];
  it.each(cases)("%s", (_what, a, b, same) => {
    expect(sameProps(a, b)).toBe(same);
  });

  it("draws again only when a prop changed, and still follows its own state", () => {
    let draws = 0;
    let bump: () => void = () => {};
    const Inner = ({ n }: { n: number; onPick: () => void }) => {
      const [own, setOwn] = useState(0);
      bump = () => setOwn((v) => v + 1);
      draws++;
      return <p>{`${n} ${own}`}</p>;
    };
    const Steady = steady(Inner);
    const onPick = () => {};
    const view = render(<Steady n={1} onPick={onPick} />);
    view.rerender(<Steady n={1} onPick={onPick} />);
    expect(draws).toBe(1);
    view.rerender(<Steady n={2} onPick={onPick} />);
    expect(draws).toBe(2);
    act(() => bump());
    expect(draws).toBe(3);
    expect(view.container.textContent).toBe("2 1");
  });
});
