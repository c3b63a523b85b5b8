// Writes public/favicon.ico: the logo of src/lib/logo.ts drawn at 16, 32 and 48 px, each image a
// PNG inside the icon file. Run by hand when the logo changes: node scripts/make-favicon.mjs
import { build } from "esbuild";
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const here = new URL("..", import.meta.url).pathname;
const bundled = await build({
  entryPoints: [`${here}src/lib/logo.ts`],
  bundle: true,
  format: "esm",
  write: false,
});
const logo = await import(`data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString("base64")}`);

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Distance from p to the segment a-b.
function segmentDistance(px, py, l) {
  const dx = l.x2 - l.x1;
  const dy = l.y2 - l.y1;
  const t = Math.max(0, Math.min(1, ((px - l.x1) * dx + (py - l.y1) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (l.x1 + t * dx), py - (l.y1 + t * dy));
}

function inRoundedSquare(px, py, s) {
  const a = (-s.angle * Math.PI) / 180;
  const x = Math.abs((px - s.cx) * Math.cos(a) - (py - s.cy) * Math.sin(a));
  const y = Math.abs((px - s.cx) * Math.sin(a) + (py - s.cy) * Math.cos(a));
  const inner = s.size / 2 - s.rx;
  const qx = Math.max(x - inner, 0);
  const qy = Math.max(y - inner, 0);
  return Math.hypot(qx, qy) <= s.rx && x <= s.size / 2 && y <= s.size / 2;
}

function sample(x, y) {
  const d = logo.LOGO_DISC;
  if (Math.hypot(x - d.cx, y - d.cy) > d.r) return null;
  const fg =
    logo.LOGO_LINES.some((l) => segmentDistance(x, y, l) <= l.width / 2) ||
    logo.LOGO_NODES.some((c) => Math.hypot(x - c.cx, y - c.cy) <= c.r) ||
    inRoundedSquare(x, y, logo.LOGO_SELF);
  return fg ? logo.LOGO_FOREGROUND : logo.LOGO_BACKGROUND;
}

// RGBA pixels with 8 x 8 samples per pixel.
function raster(size) {
  const n = 8;
  const scale = logo.LOGO_VIEW / size;
  const out = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const c = sample((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale);
          if (c === null) continue;
          const [cr, cg, cb] = rgb(c);
          r += cr; g += cg; b += cb; a += 1;
        }
      }
      const o = (py * size + px) * 4;
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
      }
      out[o + 3] = Math.round((a / (n * n)) * 255);
    }
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, k) => {
  let c = k;
  for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size) {
  const pixels = raster(size);
  const rows = [];
  for (let y = 0; y < size; y++) rows.push(Buffer.from([0]), pixels.subarray(y * size * 4, (y + 1) * size * 4));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);  // 8 bits, RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const sizes = [16, 32, 48];
const images = sizes.map(png);
const header = Buffer.alloc(6 + 16 * sizes.length);
header.writeUInt16LE(0, 0);
header.writeUInt16LE(1, 2);  // icon
header.writeUInt16LE(sizes.length, 4);
let offset = header.length;
sizes.forEach((size, i) => {
  const e = 6 + 16 * i;
  header[e] = size;
  header[e + 1] = size;
  header.writeUInt16LE(1, e + 4);  // planes
  header.writeUInt16LE(32, e + 6);  // bits per pixel
  header.writeUInt32LE(images[i].length, e + 8);
  header.writeUInt32LE(offset, e + 12);
  offset += images[i].length;
});
writeFileSync(`${here}public/favicon.ico`, Buffer.concat([header, ...images]));
console.log(`public/favicon.ico: ${sizes.join(", ")} px`);
