// The stored theme choice. "light" selects the light variables of the style sheet; any other
// value shows the dark theme.

export const THEME_KEY = "hollin-theme";
// Keys of earlier versions of the program: read when the current key is missing, never written.
export const OLDER_THEME_KEYS = ["holin-theme", "mardolin-theme"];

export type Theme = string;

function read(storage: Storage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

// The first of the keys that exists decides; none, or an empty value, is "dark".
export function initialTheme(storage: Storage): Theme {
  for (const key of [THEME_KEY, ...OLDER_THEME_KEYS]) {
    const value = read(storage, key);
    if (value !== null) return value === "" ? "dark" : value;
  }
  return "dark";
}

export function storeTheme(storage: Storage, theme: Theme): void {
  try {
    storage.setItem(THEME_KEY, theme);
  } catch (e) {
    console.error("Storing the theme failed:", e);
  }
}

// What the toggle selects from `theme`.
export function toggledTheme(theme: Theme): Theme {
  return theme === "light" ? "dark" : "light";
}

// The window's local storage, or none where it cannot be reached.
export function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
