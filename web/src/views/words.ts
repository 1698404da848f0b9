// A machine word (a state, a kind) as a line of the interface shows it:
// "not-installed" reads "Not installed", "custom_step" reads "Custom step";
// an empty word reads as the given fallback.
export function machineWords(word: string, fallback: string): string {
  const words = word.replace(/[-_]+/g, " ").trim();
  return words === "" ? fallback : words.charAt(0).toUpperCase() + words.slice(1);
}

// A core's code (a state, a kind, a capability) in words: the known ones by
// their given words, any other as machineWords reads it, dots as spaces too.
// The code itself stays in the page's data attributes and under Details.
export function codeWords(code: string, known: Readonly<Record<string, string>> = {}): string {
  const given = known[code];
  if (given !== undefined) return given;
  return machineWords(code.replace(/\./g, " "), code);
}

// A stored time (RFC 3339, or milliseconds since 1970) as the user's locale
// writes it; text that is not a time stays as it is, and an absent time
// reads as `none`. Every view
// shows its times through this one helper, so a time reads the same in
// every area; the stored time stays in the element's dateTime.
export function localTime(stored: string | number | null | undefined, none = ""): string {
  if (stored === null || stored === undefined || stored === "") return none;
  const date = new Date(typeof stored === "number" ? stored : Date.parse(stored));
  return Number.isNaN(date.getTime()) ? String(stored) : date.toLocaleString();
}
