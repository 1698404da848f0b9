import qrcode from "qrcode-generator";
import { useMemo } from "react";

/** The dark modules of a QR code for `payload` (UTF-8, medium error correction), or null when it does not fit. */
export function qrModules(payload: string): boolean[][] | null {
  // The generator's byte mode takes one character per byte: hand it the
  // UTF-8 bytes so that text beyond Latin-1 survives.
  const bytes = new TextEncoder().encode(payload);
  let latin1 = "";
  for (const b of bytes) latin1 += String.fromCharCode(b);
  try {
    const code = qrcode(0, "M");
    code.addData(latin1, "Byte");
    code.make();
    const size = code.getModuleCount();
    return Array.from({ length: size }, (_, row) => Array.from({ length: size }, (_, col) => code.isDark(row, col)));
  } catch {
    return null;
  }
}

const QUIET_ZONE = 4;

/**
 * A pairing QR code drawn as SVG from the session's payload text. When the
 * text cannot be encoded the code is left out and the setup code stays the
 * way to pair.
 */
export function PairingQr({ id, payload }: { id: string; payload: string }) {
  const modules = useMemo(() => qrModules(payload), [payload]);
  if (modules === null) {
    return (
      <p className="pairing-qr-missing" id={`${id}-missing`}>
        This pairing code is too long to draw as a QR code. Enter the setup code in Ondova instead.
      </p>
    );
  }
  const size = modules.length + 2 * QUIET_ZONE;
  let path = "";
  modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x + QUIET_ZONE} ${y + QUIET_ZONE}h1v1h-1z`;
    }),
  );
  return (
    <svg
      id={id}
      className="pairing-qr"
      role="img"
      aria-label="Pairing QR code"
      viewBox={`0 0 ${size} ${size}`}
      width={size * 6}
      height={size * 6}
      shapeRendering="crispEdges"
      data-modules={modules.length}
    >
      <rect width={size} height={size} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
