// A byte count as the cards and the server information show it.

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

// 1023 -> "1023 B", 1536 -> "2 KB", 1048576 -> "1.0 MB"; TB is the last unit. toFixed rounds the
// exact binary value, so halves go upward.
export function sizeText(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit < 2 ? 0 : 1)} ${SIZE_UNITS[unit]}`;
}
