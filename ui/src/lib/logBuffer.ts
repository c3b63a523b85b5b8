// The log buffer rule: a buffer keeps the newest 300 lines it holds and then takes the new one,
// so it never holds more than 301.

// How many of the held lines a buffer keeps before it takes a new one: at most 301 after.
export const LOG_KEEP = 300;
const LOG_MOST = LOG_KEEP + 1;

// A new buffer: the newest 300 lines of `lines` and then `line`.
export function appendLogLine(lines: readonly string[], line: string): string[] {
  const kept = lines.length > LOG_KEEP ? lines.slice(lines.length - LOG_KEEP) : lines.slice();
  kept.push(line);
  return kept;
}

// One ship's buffer with the number of its first line among all the lines the ship has sent, so
// that a view can tell the lines that stay from the new ones as the buffer slides on.
export interface LogBuffer {
  readonly first: number;
  readonly lines: readonly string[];
}

export const EMPTY_LOG: LogBuffer = { first: 0, lines: [] };

// The buffer after taking `added` one line after another by the rule above: the newest 301 of all
// the lines, in one step.
export function appendLogLines(buffer: LogBuffer, added: readonly string[]): LogBuffer {
  if (added.length === 0) return buffer;
  const drop = Math.max(0, buffer.lines.length + added.length - LOG_MOST);
  const lines =
    drop >= buffer.lines.length
      ? added.slice(drop - buffer.lines.length)
      : buffer.lines.slice(drop).concat(added);
  return { first: buffer.first + drop, lines };
}
