// A machine word (a state, a kind) as a line of the interface shows it:
// "not-installed" reads "Not installed", "custom_step" reads "Custom step";
// an empty word reads as the given fallback.
export function machineWords(word: string, fallback: string): string {
  const words = word.replace(/[-_]+/g, " ").trim();
  return words === "" ? fallback : words.charAt(0).toUpperCase() + words.slice(1);
}
