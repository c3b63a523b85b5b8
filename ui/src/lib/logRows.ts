// Where the rows of a log box stand, for a box that lays out only the rows in view: each row's
// measured height where it has one, else an estimate from its line's length at the box's width.

// What the estimate goes by: the width that lines wrap at and the size of one monospace character
// line (0 when not measured: the style sheet's 12 px font is taken).
export interface RowSize {
  width: number;
  lineHeight: number;
  charWidth: number;
}

const LINE_PX = 14.4;
const CHAR_PX = 7.2;
const TAB_COLUMNS = 8;

// The height of a row not yet measured: as many lines as its characters fill at this width
// (lines wrap at any character), at least one.
export function estimatedHeight(line: string, size: RowSize): number {
  const lineHeight = size.lineHeight > 0 ? size.lineHeight : LINE_PX;
  const charWidth = size.charWidth > 0 ? size.charWidth : CHAR_PX;
  const perLine = Math.max(1, Math.floor(size.width / charWidth));
  let columns = line.length;
  if (line.includes("\t")) columns += (TAB_COLUMNS - 1) * (line.split("\t").length - 1);
  return lineHeight * Math.max(1, size.width > 0 ? Math.ceil(columns / perLine) : 1);
}

// tops[i]: the height of the rows above lines[i]; tops[lines.length]: all of them. `heights`
// holds measured heights by line number, lines[0] being number `first`.
export function rowTops(
  lines: readonly string[],
  first: number,
  heights: ReadonlyMap<number, number>,
  size: RowSize,
): Float64Array {
  const tops = new Float64Array(lines.length + 1);
  for (let i = 0; i < lines.length; i++)
    tops[i + 1] = tops[i] + (heights.get(first + i) ?? estimatedHeight(lines[i], size));
  return tops;
}
