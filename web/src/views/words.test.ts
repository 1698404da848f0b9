import { describe, expect, it } from "vitest";
import { codeWords } from "./words";

describe("codeWords", () => {
  it("gives the known words, and spaces out any other code", () => {
    const cases: [string, Record<string, string>, string][] = [
      ["not_connected", { not_connected: "Not set up" }, "Not set up"],
      ["lifecycle_observed", {}, "Lifecycle observed"],
      ["document.create", {}, "Document create"],
      ["cursor_usage_unavailable", {}, "Cursor usage unavailable"],
      ["ready", {}, "Ready"],
    ];
    for (const [code, known, words] of cases) expect(codeWords(code, known), code).toBe(words);
  });
});
