import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { DropDown } from "./DropDown";

const OPTIONS = [
  { value: "/piers/zod", label: "~zod" },
  { value: "/piers/bus", label: "~bus" },
  { value: "/piers/nec", label: "~nec" },
];

function show(onChange = vi.fn()) {
  render(
    <div>
      <p>elsewhere</p>
      <DropDown options={OPTIONS} value="/piers/zod" text="~zod" marker listLabel="Servers" onChange={onChange} />
    </div>,
  );
  return onChange;
}

const list = () => screen.queryByRole("listbox", { name: "Servers" });

// jsdom lays nothing out: the window and the boxes are given.
function layout(width: number, height: number, anchor: Partial<DOMRect>, listBox: (left: number) => Partial<DOMRect>) {
  vi.spyOn(document.documentElement, "clientWidth", "get").mockReturnValue(width);
  vi.spyOn(document.documentElement, "clientHeight", "get").mockReturnValue(height);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains("drop-down-list")) return listBox(parseFloat(this.style.left || "0")) as DOMRect;
    return anchor as DOMRect;
  });
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(200);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("DropDown", () => {
  it("opens and closes its list; a choice, Escape or a press elsewhere closes it", () => {
    const onChange = show();
    fireEvent.click(screen.getByRole("button", { name: "~zod ▼" }));
    expect(screen.getByRole("button", { name: "~zod ▲" }).getAttribute("aria-expanded")).toBe("true");
    expect(screen.getAllByRole("option").map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["~zod", "true"],
      ["~bus", "false"],
      ["~nec", "false"],
    ]);
    fireEvent.click(screen.getByRole("option", { name: "~bus" }));
    expect(onChange).toHaveBeenCalledWith("/piers/bus");
    expect(list()).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "~zod ▼" }));
    fireEvent.keyDown(screen.getByRole("option", { name: "~bus" }), { key: "Escape" });
    expect(list()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "~zod ▼" }));

    fireEvent.click(screen.getByRole("button", { name: "~zod ▼" }));
    fireEvent.mouseDown(screen.getByText("elsewhere"));
    expect(list()).toBeNull();
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("takes the keyboard as a list box does, and gives focus back to its button", () => {
    const onChange = show();
    const opener = screen.getByRole("button", { name: "~zod ▼" });
    const focused = () => document.activeElement?.textContent;
    // Each key the list handles is kept from the page, which would scroll.
    const key = (k: string) => {
      const target = document.activeElement ?? document.body;
      const passed = fireEvent.keyDown(target, { key: k });
      expect(passed, k).toBe(false);
    };

    // Down on the closed button opens the list at the chosen entry.
    opener.focus();
    key("ArrowDown");
    expect(list()).not.toBeNull();
    expect(focused()).toBe("~zod");
    key("ArrowDown");
    key("ArrowDown");
    expect(focused()).toBe("~nec");
    key("ArrowDown");
    expect(focused()).toBe("~nec");
    key("Home");
    expect(focused()).toBe("~zod");
    key("ArrowUp");
    expect(focused()).toBe("~zod");
    key("End");
    key("ArrowUp");
    expect(focused()).toBe("~bus");
    key("Enter");
    expect(onChange).toHaveBeenLastCalledWith("/piers/bus");
    expect(list()).toBeNull();
    expect(document.activeElement).toBe(opener);

    // Opened with a click, Space chooses; Escape closes without a choice.
    fireEvent.click(opener);
    expect(focused()).toBe("~zod");
    key("End");
    key(" ");
    expect(onChange).toHaveBeenLastCalledWith("/piers/nec");
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    key("ArrowDown");
    key("Escape");
    expect(list()).toBeNull();
    expect(onChange).toHaveBeenCalledTimes(2);
    expect(document.activeElement).toBe(opener);

    // A choice by mouse gives focus back too; focus moving elsewhere closes the list.
    fireEvent.click(opener);
    fireEvent.click(screen.getByRole("option", { name: "~bus" }));
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    fireEvent.focusOut(screen.getByRole("option", { name: "~zod" }), { relatedTarget: screen.getByText("elsewhere") });
    expect(list()).toBeNull();
  });

  it.each([
    // [case, anchor, list box at left 0, left it takes, opens upwards]
    ["fits as it is", { top: 100, bottom: 130, left: 50, right: 250 }, { left: 50, right: 450 }, 0, false],
    ["sticks out on the right", { top: 100, bottom: 130, left: 600, right: 790 }, { left: 600, right: 1000 }, -208, false],
    ["wider than the window", { top: 100, bottom: 130, left: 300, right: 500 }, { left: 300, right: 1300 }, -292, false],
    ["too low in the window", { top: 500, bottom: 530, left: 50, right: 250 }, { left: 50, right: 450 }, 0, true],
  ])("stays inside the window when it %s", (_, anchor, box, left, up) => {
    layout(800, 600, anchor, (shift) => ({ ...box, left: box.left! + shift, right: box.right! + shift }));
    show();
    fireEvent.click(screen.getByRole("button", { name: "~zod ▼" }));
    const shown = list()!;
    expect(shown.style.left).toBe(`${left}px`);
    expect(shown.style.maxWidth).toBe("560px");
    expect(shown.style.bottom).toBe(up ? "100%" : "");
    expect(shown.style.maxHeight).toBe(up ? "320px" : `${Math.min(320, 600 - anchor.bottom - 8)}px`);
  });
});
