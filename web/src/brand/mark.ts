// The TALIX OS mark: a ring around a "T" on a dark rounded square. The shapes
// are plain geometry on a 64 by 64 grid so the same definition draws the
// in-page SVG, the emitted SVG file and the rasterised PNG icons.

export const MARK_GRID = 64;

export interface MarkColors {
  readonly plate: string;
  readonly ring: string;
  readonly letter: string;
}

export const MARK_COLORS: MarkColors = {
  plate: "#141a21",
  ring: "#e9a23b",
  letter: "#e8edf2",
};

/** The dark plate behind everything: a rounded square filling the grid. */
export const MARK_PLATE = { x: 0, y: 0, size: 64, radius: 14 } as const;
/** The ring, drawn as a stroke centred on `radius`. */
export const MARK_RING = { cx: 32, cy: 32, radius: 22, width: 4 } as const;
/** The letter: a cross bar and a stem, both axis-aligned rectangles. */
export const MARK_LETTER = [
  { x: 19, y: 20, width: 26, height: 6 },
  { x: 29, y: 20, width: 6, height: 25 },
] as const;

/** The mark as a standalone SVG document. */
export function markSvg(): string {
  const bars = MARK_LETTER.map(
    (r) => `<rect x="${r.x}" y="${r.y}" width="${r.width}" height="${r.height}" fill="${MARK_COLORS.letter}"/>`,
  ).join("");
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${MARK_GRID} ${MARK_GRID}" width="${MARK_GRID}" height="${MARK_GRID}">` +
    `<title>TALIX OS</title>` +
    `<rect x="${MARK_PLATE.x}" y="${MARK_PLATE.y}" width="${MARK_PLATE.size}" height="${MARK_PLATE.size}" rx="${MARK_PLATE.radius}" fill="${MARK_COLORS.plate}"/>` +
    `<circle cx="${MARK_RING.cx}" cy="${MARK_RING.cy}" r="${MARK_RING.radius}" fill="none" stroke="${MARK_COLORS.ring}" stroke-width="${MARK_RING.width}"/>` +
    bars +
    `</svg>\n`
  );
}
