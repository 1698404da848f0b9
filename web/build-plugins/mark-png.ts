// Rasterises the TALIX OS mark into an RGBA PNG at build time, so the icons
// come from the same geometry as the SVG and no drawn art is committed.
import { deflateSync } from "node:zlib";
import { MARK_COLORS, MARK_GRID, MARK_LETTER, MARK_PLATE, MARK_RING } from "../src/brand/mark";

type Rgb = readonly [number, number, number];

function hexColor(hex: string): Rgb {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
}

const PLATE = hexColor(MARK_COLORS.plate);
const RING = hexColor(MARK_COLORS.ring);
const LETTER = hexColor(MARK_COLORS.letter);

// The colour at one point of the grid, topmost shape first; null outside the plate.
function colorAt(x: number, y: number): Rgb | null {
  for (const r of MARK_LETTER) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return LETTER;
  }
  const ringDistance = Math.abs(Math.hypot(x - MARK_RING.cx, y - MARK_RING.cy) - MARK_RING.radius);
  if (ringDistance <= MARK_RING.width / 2) return RING;
  const { x: px, y: py, size, radius } = MARK_PLATE;
  const nearestX = Math.min(Math.max(x, px + radius), px + size - radius);
  const nearestY = Math.min(Math.max(y, py + radius), py + size - radius);
  if (Math.hypot(x - nearestX, y - nearestY) <= radius) return PLATE;
  return null;
}

/** The mark as straight RGBA pixels, `size` by `size`, edges smoothed by 4x4 supersampling. */
export function renderMarkRgba(size: number): Uint8Array {
  const samples = 4;
  const scale = MARK_GRID / size;
  const out = new Uint8Array(size * size * 4);
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      let covered = 0;
      let r = 0;
      let g = 0;
      let b = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const color = colorAt((col + (sx + 0.5) / samples) * scale, (row + (sy + 0.5) / samples) * scale);
          if (color === null) continue;
          covered++;
          r += color[0];
          g += color[1];
          b += color[2];
        }
      }
      const at = (row * size + col) * 4;
      if (covered > 0) {
        out[at] = Math.round(r / covered);
        out[at + 1] = Math.round(g / covered);
        out[at + 2] = Math.round(b / covered);
        out[at + 3] = Math.round((covered * 255) / (samples * samples));
      }
    }
  }
  return out;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
}

/** Encodes straight RGBA pixels as an 8-bit truecolour-with-alpha PNG. */
export function encodePng(width: number, height: number, rgba: Uint8Array): Buffer {
  if (rgba.length !== width * height * 4) throw new Error("PNG pixel buffer does not match its size");
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // colour type: RGBA
  // Bytes 10..12 stay zero: deflate, adaptive filtering, no interlace.
  const rows = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) {
    // Each scanline starts with filter type 0 (none).
    Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(rows, y * (width * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", new Uint8Array(0)),
  ]);
}
