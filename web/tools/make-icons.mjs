// Draws the product icons into public/: the logo shape of logo.svg rasterised to PNG, and icon
// files holding PNG images of the sizes the windows ask for. Run with `node tools/make-icons.mjs`
// after changing the artwork; the outputs are committed.

import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const OUT = new URL('../public/', import.meta.url);
const LETTER = [[320, 752], [320, 272], [440, 272], [584, 544], [584, 272], [704, 272], [704, 752], [584, 752], [440, 480], [440, 752]];

function inRoundedSquare(x, y) {
  const [lo, hi, r] = [64, 960, 200];
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const cx = Math.min(Math.max(x, lo + r), hi - r);
  const cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function inPolygon(x, y, pts) {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

const mix = (a, b, t) => Math.round(a + (b - a) * t);

function render(size) {
  const px = Buffer.alloc(size * size * 4);
  const grid = 4;
  for (let py = 0; py < size; py++) {
    for (let qx = 0; qx < size; qx++) {
      let cover = 0;
      let white = 0;
      for (let sy = 0; sy < grid; sy++) {
        for (let sx = 0; sx < grid; sx++) {
          const x = ((qx + (sx + 0.5) / grid) / size) * 1024;
          const y = ((py + (sy + 0.5) / grid) / size) * 1024;
          if (!inRoundedSquare(x, y)) continue;
          cover++;
          if (inPolygon(x, y, LETTER)) white++;
        }
      }
      const n = grid * grid;
      const t = (qx + py) / (2 * size);
      const base = [mix(0x10, 0x0e, t), mix(0xb9, 0x74, t), mix(0x81, 0x90, t)];
      const w = cover ? white / cover : 0;
      const o = (py * size + qx) * 4;
      for (let c = 0; c < 3; c++) px[o + c] = mix(base[c], 255, w);
      px[o + 3] = Math.round((cover / n) * 255);
    }
  }
  return px;
}

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(size) {
  const px = render(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) px.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
function ico(sizes) {
  const images = sizes.map(png);
  const header = Buffer.alloc(6 + 16 * sizes.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  let offset = header.length;
  sizes.forEach((size, i) => {
    const e = 6 + 16 * i;
    header[e] = size >= 256 ? 0 : size;
    header[e + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(images[i].length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([header, ...images]);
}

writeFileSync(new URL('ico.ico', OUT), ico([16, 24, 32, 48, 64, 128, 256]));
writeFileSync(new URL('favicon.ico', OUT), ico([16, 32, 48, 64, 128, 256]));
const ball = png(307);
for (const name of ['floatball-icon.png', 'floatball-icon.cn.png', 'floatball-icon.global.png']) {
  writeFileSync(new URL(name, OUT), ball);
}
