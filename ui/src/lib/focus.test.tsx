import { act, fireEvent, render, screen } from "@testing-library/preact";
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { describe, expect, it } from "vitest";

import { useFocusScope } from "./focus";

// A control of the fixture: its name, whether it is disabled, the place it stands for.
interface Control {
  name: string;
  disabled?: boolean;
  place?: string;
}
const c = (name: string, more: Omit<Control, "name"> = {}): Control => ({ name, ...more });

function Scope({ label, box, children }: { label: string; box?: boolean; children: ComponentChildren }) {
  const ref = useRef<HTMLElement>(null);
  useFocusScope(ref);
  return (
    <section ref={ref} aria-label={label} tabIndex={box ? -1 : undefined}>
      {children}
    </section>
  );
}

const controls = (list: Control[]) =>
  list.map((x) => (
    <button type="button" key={x.name} disabled={x.disabled} data-focus-place={x.place}>
      {x.name}
    </button>
  ));

// A page with a header button and two cards; a card given as null is not there.
function Page({ a, b = [c("B1"), c("B2")] }: { a: Control[] | null; b?: Control[] }) {
  return (
    <Scope label="page">
      <button type="button">Header</button>
      {a && <Scope label="A">{controls(a)}</Scope>}
      <Scope label="B">{controls(b)}</Scope>
    </Scope>
  );
}

const button = (name: string) => screen.getByRole("button", { name });
const focused = () => (document.activeElement === document.body ? "the page" : document.activeElement?.textContent);
// Lets the page's watch of the tree run, as it does once the engine has applied a change.
const settle = () => act(async () => {});
// Focus on `name` as a person's keys give it: the press that takes the button comes next.
const keysOn = (name: string) => {
  button(name).focus();
  fireEvent.keyDown(button(name), { key: "Enter" });
};

describe("focus when the focused control goes or is disabled", () => {
  // [what, card A before, focused, card A after, where focus is]
  const cases: Array<[string, Control[], string, Control[] | null, string]> = [
    ["a disabled control: the next control of its card", [c("A1"), c("A2"), c("A3")], "A2",
      [c("A1"), c("A2", { disabled: true }), c("A3")], "A3"],
    ["the last one disabled: the one before it", [c("A1"), c("A2")], "A2", [c("A1"), c("A2", { disabled: true })], "A1"],
    ["a control that goes: the one now at its place", [c("A1"), c("A2"), c("A3")], "A2", [c("A1"), c("A3")], "A3"],
    ["the last one gone: the one before it", [c("A1"), c("A2")], "A2", [c("A1")], "A1"],
    ["one of the same place comes, wherever it stands", [c("A1"), c("Stop", { place: "run" }), c("A3")], "Stop",
      [c("Restart", { place: "run" }), c("A1"), c("A3")], "Restart"],
    ["a disabled one with another of its place there", [c("Save", { place: "edit" }), c("A2"), c("Edit", { place: "edit" })],
      "Save", [c("Save", { place: "edit", disabled: true }), c("A2"), c("Edit", { place: "edit" })], "Edit"],
    ["no control left in the card: the nearest of the page", [c("A1")], "A1", [c("A1", { disabled: true })], "B1"],
    ["the card gone: the nearest of the page", [c("A1"), c("A2")], "A2", null, "B1"],
  ];
  it.each(cases)("%s", async (_what, before, at, after, expected) => {
    const view = render(<Page a={before} />);
    keysOn(at);
    view.rerender(<Page a={after} />);
    await settle();
    expect(focused()).toBe(expected);
  });

  it("takes no place of another card", async () => {
    const view = render(<Page a={[c("Stop", { place: "run" })]} b={[c("B1"), c("Restart", { place: "run" })]} />);
    keysOn("Stop");
    view.rerender(<Page a={[]} b={[c("B1"), c("Restart", { place: "run" })]} />);
    await settle();
    expect(focused()).toBe("B1");
  });

  it("goes back to the control once it can take focus again, and moves nearer to it meanwhile", async () => {
    const all = (disabled: boolean) => [c("A1", { disabled }), c("A2", { disabled: true }), c("A3", { disabled })];
    const view = render(<Page a={[c("A1"), c("A2"), c("A3")]} />);
    keysOn("A2");
    // Its card busy as a whole: the page's nearest, then its own card's again, then itself.
    view.rerender(<Page a={all(true)} />);
    await settle();
    expect(focused()).toBe("B1");
    view.rerender(<Page a={all(false)} />);
    await settle();
    expect(focused()).toBe("A3");
    view.rerender(<Page a={[c("A1"), c("A2"), c("A3")]} />);
    await settle();
    expect(focused()).toBe("A2");
  });

  it("keeps the place of a control that went until one of its place comes", async () => {
    const view = render(<Page a={[c("A1"), c("Restart", { place: "run" })]} />);
    keysOn("Restart");
    view.rerender(<Page a={[c("A1"), c("Restart", { place: "run", disabled: true })]} />);
    await settle();
    expect(focused()).toBe("A1");
    view.rerender(<Page a={[c("A1")]} />);
    await settle();
    expect(focused()).toBe("A1");
    view.rerender(<Page a={[c("A1"), c("Stop", { place: "run" })]} />);
    await settle();
    expect(focused()).toBe("Stop");
  });

  // [what the person does while focus stands in, where focus is once the control is back]
  const movedOn: Array<[string, () => void, string]> = [
    ["a key", () => fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" }), "A3"],
    ["a press of the pointer", () => fireEvent.pointerDown(button("B2")), "A3"],
    ["the wheel", () => fireEvent.wheel(button("A3")), "A3"],
    ["focus given elsewhere", () => button("Header").focus(), "Header"],
  ];
  it.each(movedOn)("leaves focus where it is after %s", async (_what, act_, expected) => {
    const view = render(<Page a={[c("A1"), c("A2"), c("A3")]} />);
    keysOn("A2");
    view.rerender(<Page a={[c("A1"), c("A2", { disabled: true }), c("A3")]} />);
    await settle();
    expect(focused()).toBe("A3");
    act_();
    view.rerender(<Page a={[c("A1"), c("A2"), c("A3")]} />);
    await settle();
    expect(focused()).toBe(expected);
  });

  it("leaves focus given with the pointer to the engine", async () => {
    const view = render(<Page a={[c("A1"), c("A2"), c("A3")]} />);
    fireEvent.pointerDown(button("A2"));
    button("A2").focus();
    view.rerender(<Page a={[c("A1"), c("A3")]} />);
    await settle();
    expect(focused()).toBe("the page");
  });

  it("gives a dialog without controls the focus itself", async () => {
    const Dialog = ({ open }: { open: boolean }) => (
      <Scope label="page">
        <button type="button">Behind</button>
        <Scope label="dialog" box>
          {open && <button type="button">Download</button>}
        </Scope>
      </Scope>
    );
    const view = render(<Dialog open />);
    keysOn("Download");
    view.rerender(<Dialog open={false} />);
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("region", { name: "dialog" }));
  });
});
