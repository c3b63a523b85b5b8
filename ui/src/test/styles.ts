// The colours the style sheet gives an element, for tests of what a person can read: its rules'
// declared colours with the theme's variables filled in, as far as jsdom's style sheets carry them.
// Rules are taken in source order, which the page's sheets keep in step with their specificity.
import { readFileSync } from "node:fs";

// What WebKit paints behind a button that no rule gives a background.
const NATIVE_BUTTON_FACE = "#efefef";

export function loadStyleSheet(file: string): HTMLStyleElement {
  const style = document.createElement("style");
  style.textContent = readFileSync(file, "utf8");
  document.head.append(style);
  return style;
}

function declared(el: Element, prop: string): string {
  let value = "";
  for (const sheet of document.styleSheets)
    for (const rule of sheet.cssRules) {
      if (!(rule instanceof CSSStyleRule) || !el.matches(rule.selectorText)) continue;
      value = rule.style.getPropertyValue(prop).trim() || value;
    }
  return value;
}

// A custom property as the element inherits it.
function variable(el: Element, name: string): string {
  for (let at: Element | null = el; at; at = at.parentElement) {
    const value = declared(at, name);
    if (value) return value;
  }
  return "";
}

function resolve(el: Element, value: string): string {
  return value.replace(/var\((--[\w-]+)\)/g, (_, name: string) => resolve(el, variable(el, name)));
}

function textColour(el: Element): string {
  const value = resolve(el, declared(el, "color"));
  if (value && value !== "inherit") return value;
  return el.parentElement ? textColour(el.parentElement) : "#000000";
}

function backgroundColour(el: Element): string {
  const value = resolve(el, declared(el, "background-color") || declared(el, "background"));
  if (value && value !== "transparent") return value;
  if (!value && el.tagName === "BUTTON") return NATIVE_BUTTON_FACE;
  return el.parentElement ? backgroundColour(el.parentElement) : "#ffffff";
}

function channels(colour: string): number[] {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16));
  const rgb = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(colour);
  if (rgb) return rgb.slice(1, 4).map(Number);
  throw new Error(`not a colour: ${colour}`);
}

function luminance(colour: string): number {
  const [r, g, b] = channels(colour).map((c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The contrast ratio of the element's text on what lies behind it (1 to 21).
export function textContrast(el: Element): number {
  const [a, b] = [luminance(textColour(el)), luminance(backgroundColour(el))];
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}
