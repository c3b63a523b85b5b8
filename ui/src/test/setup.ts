// Test set-up for every unit test of the page: jsdom, plus small stubs for what jsdom lacks
// (ResizeObserver, the clipboard, scrollIntoView, alert), each recording what it was given so
// that tests can look (src/test/stubs.ts). After each test: the page unmounted, the real bridge back,
// local storage empty, real timers.
import { cleanup } from "@testing-library/preact";
import { afterEach, beforeEach, vi } from "vitest";

import { setBridge } from "../bridge";
import { stubs } from "./stubs";


class ResizeObserverStub {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}

if (!("ResizeObserver" in globalThis)) {
  Object.defineProperty(globalThis, "ResizeObserver", { value: ResizeObserverStub, configurable: true });
}

Object.defineProperty(navigator, "clipboard", {
  configurable: true,
  value: {
    writeText: (text: string) => {
      stubs.clipboard.push(text);
      return Promise.resolve();
    },
  },
});

Element.prototype.scrollIntoView = function scrollIntoView(this: Element) {
  stubs.scrolledIntoView.push(this);
};

window.alert = (message?: unknown) => {
  stubs.alerts.push(String(message));
};

beforeEach(() => {
  stubs.clipboard.length = 0;
  stubs.alerts.length = 0;
  stubs.scrolledIntoView.length = 0;
});

afterEach(() => {
  cleanup();
  setBridge(null);
  localStorage.clear();
  vi.useRealTimers();
});
