import { MARK_COLORS, MARK_GRID, MARK_LETTER, MARK_PLATE, MARK_RING } from "./mark";

/** The mark drawn inline, so the frame needs no image request. */
export function TalixMark({ size = 28 }: { size?: number }) {
  return (
    <svg
      className="talix-mark"
      viewBox={`0 0 ${MARK_GRID} ${MARK_GRID}`}
      width={size}
      height={size}
      aria-hidden="true"
      focusable="false"
    >
      <rect
        x={MARK_PLATE.x}
        y={MARK_PLATE.y}
        width={MARK_PLATE.size}
        height={MARK_PLATE.size}
        rx={MARK_PLATE.radius}
        fill={MARK_COLORS.plate}
      />
      <circle
        cx={MARK_RING.cx}
        cy={MARK_RING.cy}
        r={MARK_RING.radius}
        fill="none"
        stroke={MARK_COLORS.ring}
        strokeWidth={MARK_RING.width}
      />
      {MARK_LETTER.map((r) => (
        <rect key={`${r.x},${r.y}`} x={r.x} y={r.y} width={r.width} height={r.height} fill={MARK_COLORS.letter} />
      ))}
    </svg>
  );
}
