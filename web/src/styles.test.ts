// The page's own scrollbars must be findable: the thumb's contrast against
// every surface a scrolled area sits on is 3:1 or more (the usual floor for
// controls), in the dark theme and the light one. Regression: the thumb had
// the panels' edge colour, about 1.3:1 in both.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const css = readFileSync(new URL("./styles.css", import.meta.url), "utf8");

/** The custom properties of the first `:root` block after `from` in the style sheet. */
function themeColours(from: number): Record<string, string> {
  const start = css.indexOf(":root", from);
  const block = css.slice(css.indexOf("{", start) + 1, css.indexOf("}", start));
  const colours: Record<string, string> = {};
  for (const [, name, value] of block.matchAll(/--([a-z-]+):\s*(#[0-9a-fA-F]{6})\s*;/g)) colours[name!] = value!;
  return colours;
}

function luminance(hex: string): number {
  const channel = (at: number) => {
    const c = parseInt(hex.slice(at, at + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

describe("scrollbar thumb", () => {
  const themes = [
    { name: "dark", colours: themeColours(0) },
    { name: "light", colours: themeColours(css.indexOf("prefers-color-scheme: light")) },
  ];
  it("is drawn in its own colour, 3:1 or more against the page and the panels in both themes", () => {
    expect(css).toMatch(/::-webkit-scrollbar-thumb\s*\{[^}]*background:\s*var\(--scroll-thumb\)/);
    for (const { name, colours } of themes) {
      const thumb = colours["scroll-thumb"];
      expect(thumb, name).toBeDefined();
      for (const surface of ["bg", "panel"]) {
        const against = colours[surface];
        expect(against, `${name} ${surface}`).toBeDefined();
        expect(contrast(thumb!, against!), `${name} thumb on ${surface}`).toBeGreaterThanOrEqual(3);
      }
    }
  });
});
