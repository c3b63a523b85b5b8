import { fireEvent, render, screen } from "@testing-library/preact";
import { useRef, useState } from "preact/hooks";
import { describe, expect, it } from "vitest";

import { Modal } from "./Modal";

// A page with a control behind the dialog and the button that opens it.
function Page({ withOpener }: { withOpener: boolean }) {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  return (
    <div>
      <button type="button">Behind</button>
      <button type="button" ref={opener} onClick={() => setOpen(true)}>
        Open
      </button>
      {open && (
        <Modal label="Test dialog" opener={withOpener ? opener : undefined} onClose={() => setOpen(false)}>
          <button type="button">First</button>
          <button type="button" disabled>
            Off
          </button>
          <input aria-label="Field" />
          <button type="button">Last</button>
        </Modal>
      )}
    </div>
  );
}

const dialog = () => screen.queryByRole("dialog", { name: "Test dialog" });
const button = (name: string) => screen.getByRole("button", { name });
const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });

describe("Modal", () => {
  it.each([
    ["given its opener", true],
    ["taking the focused control as its opener", false],
  ])("takes focus, keeps Tab inside, closes on Escape and gives focus back, %s", (_, withOpener) => {
    render(<Page withOpener={withOpener} />);
    button("Open").focus();
    fireEvent.click(button("Open"));
    expect(document.activeElement).toBe(dialog());

    // Tab from the last stop goes round to the first, Shift+Tab from the first to the last; the
    // disabled button is no stop.
    button("Last").focus();
    expect(tab()).toBe(false);
    expect(document.activeElement).toBe(button("First"));
    expect(tab(true)).toBe(false);
    expect(document.activeElement).toBe(button("Last"));
    // Shift+Tab as the toolkit may send it: no key name, the Tab key's code.
    button("First").focus();
    fireEvent.keyDown(button("First"), { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(button("Last"));
    // A Tab between two stops is the browser's own.
    button("First").focus();
    expect(tab()).toBe(true);
    // Shift+Tab from the box itself, and Tab once focus has gone behind the overlay, come back in.
    dialog()!.focus();
    tab(true);
    expect(document.activeElement).toBe(button("Last"));
    document.body.focus();
    tab();
    expect(document.activeElement).toBe(button("First"));
    // Focus put on a control behind the overlay goes back into the box.
    button("Behind").focus();
    expect(dialog()!.contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(screen.getByLabelText("Field"), { key: "Escape" });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(button("Open"));
  });

  it("closes on a click of the overlay but not of the box", () => {
    render(<Page withOpener />);
    fireEvent.click(button("Open"));
    fireEvent.click(button("First"));
    expect(dialog()).not.toBeNull();
    fireEvent.click(dialog()!.parentElement!);
    expect(dialog()).toBeNull();
  });
});
