// The application logo: peer nodes joined by lines, and a turned square for the self node, in
// cream on a blue disc. One description serves the header picture and the page icon
// (scripts/make-favicon.mjs rasterises these same shapes).

export const LOGO_BACKGROUND = "#1868B7";
export const LOGO_FOREGROUND = "#FBF5B4";

export interface LogoDisc {
  cx: number;
  cy: number;
  r: number;
}
export interface LogoLine {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  width: number;
}
// A square of side `size`, corner radius `rx`, centred on (cx, cy) and turned by `angle` degrees.
export interface LogoSquare {
  cx: number;
  cy: number;
  size: number;
  rx: number;
  angle: number;
}

export const LOGO_VIEW = 200;
export const LOGO_DISC: LogoDisc = { cx: 100, cy: 100, r: 95 };
export const LOGO_LINES: LogoLine[] = [
  { x1: 48, y1: 40, x2: 145, y2: 150, width: 8 },
  { x1: 35, y1: 73, x2: 158, y2: 88, width: 7 },
  { x1: 58, y1: 162, x2: 148, y2: 48, width: 7 },
];
export const LOGO_NODES: LogoDisc[] = [
  { cx: 48, cy: 40, r: 11 },
  { cx: 35, cy: 73, r: 9 },
  { cx: 158, cy: 88, r: 9 },
  { cx: 58, cy: 162, r: 9 },
  { cx: 148, cy: 48, r: 9 },
];
export const LOGO_SELF: LogoSquare = { cx: 145, cy: 149, size: 29, rx: 4, angle: 45 };

export function logoSvg(): string {
  const fg = LOGO_FOREGROUND;
  const lines = LOGO_LINES.map(
    (l) => `<line x1="${l.x1}" y1="${l.y1}" x2="${l.x2}" y2="${l.y2}" stroke-width="${l.width}"/>`,
  ).join("");
  const nodes = LOGO_NODES.map((c) => `<circle cx="${c.cx}" cy="${c.cy}" r="${c.r}"/>`).join("");
  const s = LOGO_SELF;
  const half = s.size / 2;
  const self =
    `<rect x="${s.cx - half}" y="${s.cy - half}" width="${s.size}" height="${s.size}" rx="${s.rx}"` +
    ` transform="rotate(${s.angle} ${s.cx} ${s.cy})"/>`;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${LOGO_VIEW} ${LOGO_VIEW}">` +
    `<circle cx="${LOGO_DISC.cx}" cy="${LOGO_DISC.cy}" r="${LOGO_DISC.r}" fill="${LOGO_BACKGROUND}"/>` +
    `<g stroke="${fg}" stroke-linecap="round">${lines}</g>` +
    `<g fill="${fg}">${nodes}${self}</g></svg>`
  );
}

// The SVG is plain ASCII, so btoa takes it as it is.
export const LOGO_DATA_URL = `data:image/svg+xml;base64,${btoa(logoSvg())}`;
