import { crc32 as zlibCrc32, inflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { MARK_COLORS } from "../src/brand/mark";
import { encodePng, renderMarkRgba } from "./mark-png";
import { findInlineScripts } from "./talix-assets";

function chunks(png: Buffer) {
  const out: Array<{ type: string; data: Buffer; crcOk: boolean }> = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const typeAndData = png.subarray(at + 4, at + 8 + length);
    out.push({
      type: typeAndData.subarray(0, 4).toString("latin1"),
      data: typeAndData.subarray(4),
      crcOk: png.readUInt32BE(at + 8 + length) === zlibCrc32(typeAndData),
    });
    at += 12 + length;
  }
  return out;
}

describe("mark PNG", () => {
  it("is a well-formed RGBA PNG whose pixels are the rendered mark", () => {
    const size = 64;
    const rgba = renderMarkRgba(size);
    const png = encodePng(size, size, rgba);
    expect([...png.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const parts = chunks(png);
    expect(parts.map((c) => c.type)).toEqual(["IHDR", "IDAT", "IEND"]);
    expect(parts.every((c) => c.crcOk)).toBe(true);

    const header = parts[0]!.data;
    expect([header.readUInt32BE(0), header.readUInt32BE(4), header[8], header[9]]).toEqual([size, size, 8, 6]);

    const rows = inflateSync(parts[1]!.data);
    expect(rows.length).toBe(size * (size * 4 + 1));
    const pixel = (x: number, y: number) => [...rows.subarray(y * (size * 4 + 1) + 1 + x * 4).subarray(0, 4)];
    expect(pixel(0, 0)[3]).toBe(0); // outside the rounded corner
    const letter = Number.parseInt(MARK_COLORS.letter.slice(1), 16);
    expect(pixel(32, 35)).toEqual([(letter >> 16) & 255, (letter >> 8) & 255, letter & 255, 255]); // the stem
    for (let y = 0; y < size; y++) {
      expect(rows[y * (size * 4 + 1)], `filter byte of row ${y}`).toBe(0);
    }
  });
});

describe("findInlineScripts", () => {
  it("finds scripts without a src attribute", () => {
    const cases = [
      { html: '<script type="module" crossorigin src="/assets/index-1.js"></script>', inline: 0 },
      { html: "<script>alert(1)</script>", inline: 1 },
      { html: '<SCRIPT type="module">x</SCRIPT>', inline: 1 },
      { html: '<script data-src="/a.js">x</script>', inline: 1 },
      { html: '<script src="/a.js"></script><script>y</script>', inline: 1 },
    ];
    for (const c of cases) expect(findInlineScripts(c.html), c.html).toHaveLength(c.inline);
  });
});
