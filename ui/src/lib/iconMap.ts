// The icon map: the icon each ship shows, kept in local storage as a JSON object from pier path
// to icon path, so a choice survives even a record that comes back without it.

export const ICON_MAP_KEY = "hollin-ship-icons";

type IconMap = Record<string, unknown>;

function isMap(value: unknown): value is IconMap {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The stored icon of `pierPath`, trimmed; "" when there is none or the stored value is not a map.
export function readIcon(storage: Storage | null, pierPath: string): string {
  try {
    const text = storage?.getItem(ICON_MAP_KEY);
    if (text == null) return "";
    const map: unknown = JSON.parse(text);
    // Own entries only: a pier path may be any text, "constructor" included.
    if (!isMap(map) || !Object.prototype.hasOwnProperty.call(map, pierPath)) return "";
    const entry = map[pierPath];
    return typeof entry === "string" ? entry.trim() : "";
  } catch {
    return "";
  }
}

// Sets the entry of `pierPath`, or removes it for "". A stored value that is not a map is left
// as it is, and so is everything when storage refuses.
export function writeIcon(storage: Storage | null, pierPath: string, iconPath: string): void {
  if (!storage) return;
  try {
    const text = storage.getItem(ICON_MAP_KEY);
    const map: unknown = text == null ? {} : JSON.parse(text);
    if (!isMap(map)) return;
    if (iconPath === "") {
      delete map[pierPath];
    } else {
      // defineProperty, so that a pier path named "__proto__" is an entry like any other.
      Object.defineProperty(map, pierPath, { value: iconPath, enumerable: true, writable: true, configurable: true });
    }
    storage.setItem(ICON_MAP_KEY, JSON.stringify(map));
  } catch (e) {
    console.error("Storing the ship icon failed:", e);
  }
}

// Whether an icon path is one of the page's own files: one leading "/" and no ":", so that no
// stored text can make the page load from another origin or scheme.
export function isPagePath(iconPath: string): boolean {
  return iconPath.startsWith("/") && !iconPath.startsWith("//") && !iconPath.includes(":");
}
