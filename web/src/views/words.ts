// A core's machine word (a state, a kind, a capability) as a reader sees it:
// the known ones by their given words, any other with its underscores,
// dots and hyphens as spaces and a capital first letter. The word itself
// stays in the page's data attributes and under Details.
export function codeWords(code: string, known: Readonly<Record<string, string>> = {}): string {
  const given = known[code];
  if (given !== undefined) return given;
  const spaced = code.replace(/[_.-]+/g, " ").trim();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}
