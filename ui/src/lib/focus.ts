import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";

// The controls that Tab stops at inside an element, in document order. The page renders only
// what it shows, so whatever is in the tree and enabled counts.
const FOCUSABLE = [
  "a[href]",
  "button",
  "input:not([type=hidden])",
  "select",
  "textarea",
  "[tabindex]",
  "[contenteditable=true]",
].join(",");

export function focusableIn(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && !e.closest("[hidden], [inert]"),
  );
}

// Controls that stand in for one another carry the same name under this attribute (Stop and
// Restart, a page's main action and what comes after it): when one goes, focus goes to another of
// its scope.
export const FOCUS_PLACE = "data-focus-place";

// ---- focus that stays where a person sees it ----
//
// A control that has the keyboard's focus and goes (its view takes it away) or is disabled (it is
// busy) leaves focus on the page, where no ring shows and the next Tab starts from the top. Focus
// goes instead to the control that takes its place (one of the same FOCUS_PLACE in its scope),
// else to the nearest control of its scope (a card, a view, a dialog): the next one, else the one
// before. Once the control can take focus again, focus goes back to it. A key, a pointer press or
// the wheel ends that: the person has moved on from where focus was put. Focus given with the
// pointer is the engine's to keep or drop, as before: a person who clicks sees no ring, and a
// control it moved to would take the Space that scrolls the page.

interface Held {
  el: HTMLElement;
  // Around the control: once it has gone, where it was.
  place: Range;
  // The scopes it is in, innermost first.
  scopes: Element[];
}

const scopes = new Set<Element>();
// Made with the first scope; it watches the tree only while the last press was a key's, so a page
// used with the pointer pays nothing for it.
let watch: MutationObserver | null = null;
let byKeys = false;
// The control that has focus, and the one it stands in for (the same while nothing stands in).
let at: Held | null = null;
let from: Held | null = null;
// The control this code is giving focus to: its focusin is not a person's move.
let moving: HTMLElement | null = null;

function scopesOf(el: Element): Element[] {
  const found: Element[] = [];
  for (let n: Element | null = el; n; n = n.parentElement) if (scopes.has(n)) found.push(n);
  return found;
}

function hold(el: HTMLElement): Held | null {
  const around = scopesOf(el);
  if (around.length === 0) return null;
  const place = document.createRange();
  place.selectNode(el);
  return { el, place, scopes: around };
}

function canHoldFocus(el: HTMLElement): boolean {
  return el.isConnected && !el.matches(":disabled") && !el.closest("[hidden], [inert]");
}

// The first of `stops` at or after `place`, else the last before it.
function nearestTo(place: Range, stops: HTMLElement[]): HTMLElement | null {
  const atOrAfter = (e: Element) => {
    try {
      return place.comparePoint(e, 0) >= 0;
    } catch {
      return false;
    }
  };
  return stops.find(atOrAfter) ?? stops[stops.length - 1] ?? null;
}

// A control of the same place in the control's own scope, when that is still there.
function placeTaker(h: Held): HTMLElement | null {
  const name = h.el.getAttribute(FOCUS_PLACE);
  const scope = h.scopes[0];
  if (!name || !scope.isConnected) return null;
  const takers = focusableIn(scope).filter((e) => e !== h.el && e.getAttribute(FOCUS_PLACE) === name);
  return nearestTo(h.place, takers);
}

// The nearest control of the innermost scope that has one; a dialog without any holds focus itself.
function nearestControl(h: Held): HTMLElement | null {
  for (const scope of h.scopes) {
    if (!scope.isConnected) continue;
    const stops = focusableIn(scope).filter((e) => e !== h.el);
    if (stops.length > 0) return nearestTo(h.place, stops);
    if (scope instanceof HTMLElement && scope.hasAttribute("tabindex")) return scope;
  }
  return null;
}

// Where focus belongs now, when not where it is.
function destination(now: Held, origin: Held): HTMLElement | null {
  const standingIn = origin !== now;
  if (canHoldFocus(origin.el)) return standingIn ? origin.el : null;
  const taker = placeTaker(origin);
  if (taker) return taker;
  // A stand-in for a control that has gone stays; one for a disabled control moves nearer to it as
  // the controls around it come back.
  if (standingIn && !origin.el.isConnected && canHoldFocus(now.el)) return null;
  return nearestControl(origin);
}

function settle(): void {
  if (!at) return;
  const active = document.activeElement;
  // Focus that something else has put elsewhere stays there.
  if (active && active !== document.body && active !== at.el) return;
  const to = destination(at, from ?? at);
  if (!to || to === active) return;
  moving = to;
  try {
    to.focus();
  } finally {
    moving = null;
  }
}

function onFocusIn(e: FocusEvent): void {
  const target = e.target;
  if (!(target instanceof HTMLElement)) return;
  const held = hold(target);
  // Outside every scope: nothing of the page's own.
  if (!held) return;
  at = held;
  if (target !== moving) from = held;
}

function watchTree(on: boolean): void {
  if (!watch || on === byKeys) return;
  byKeys = on;
  if (on) watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
  else watch.disconnect();
}
function movedOn(): void {
  from = at;
}
function onKey(): void {
  watchTree(true);
  movedOn();
}
function onPointer(): void {
  watchTree(false);
  movedOn();
}

function start(): void {
  watch = new MutationObserver(settle);
  document.addEventListener("focusin", onFocusIn, true);
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("pointerdown", onPointer, true);
  document.addEventListener("wheel", movedOn, { capture: true, passive: true });
  const active = document.activeElement;
  if (active instanceof HTMLElement) at = from = hold(active);
}

function stop(): void {
  watchTree(false);
  watch = null;
  document.removeEventListener("focusin", onFocusIn, true);
  document.removeEventListener("keydown", onKey, true);
  document.removeEventListener("pointerdown", onPointer, true);
  document.removeEventListener("wheel", movedOn, { capture: true });
  at = from = null;
}

// Makes `scope` one whose focus stays in it, until the returned function is called.
function keepFocusIn(scope: Element): () => void {
  scopes.add(scope);
  if (!watch) start();
  return () => {
    scopes.delete(scope);
    if (scopes.size === 0) stop();
  };
}

// The element of `ref`, once mounted, is a focus scope while the component lives.
export function useFocusScope(ref: RefObject<Element>): void {
  useEffect(() => {
    const scope = ref.current;
    return scope ? keepFocusIn(scope) : undefined;
  }, []);
}

// ---- a pressed button that waits ----
//
// A button whose press is still being answered is marked busy instead of disabled. A disabled
// button leaves the tab order and focus would go to a neighbour, where the same key pressed again
// at once would act (a loom choice, a button that asks for no confirmation). A busy button keeps
// focus and ignores presses until its wait is over or the control that takes its place is there.
export interface BusyButtonProps {
  "aria-disabled"?: "true";
  "aria-busy"?: "true";
  onClick(): void;
}

export function busyButton(busy: boolean, onPress: () => void): BusyButtonProps {
  if (!busy) return { onClick: onPress };
  return { "aria-disabled": "true", "aria-busy": "true", onClick: () => {} };
}
