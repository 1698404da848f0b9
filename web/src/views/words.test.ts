import { describe, expect, it } from "vitest";
import { codeWords, localTime } from "./words";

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

// Regression: Teams, Accounts, Memory, Projects, the Scheduler and others
// showed the stored times as they are ("2027-01-01T12:37:58.178Z"); every
// view now says them through this one helper, as Key vault does.
describe("localTime", () => {
  it("says a stored time in the user's locale and keeps what is no time", () => {
    const cases: ReadonlyArray<[string, string | number | null | undefined, string | undefined, string]> = [
      ["an RFC 3339 time", "2027-01-01T12:37:58.178Z", undefined, new Date("2027-01-01T12:37:58.178Z").toLocaleString()],
      ["milliseconds since 1970", 1_798_809_600_000, undefined, new Date(1_798_809_600_000).toLocaleString()],
      ["no time, with words for it", null, "Never", "Never"],
      ["no time, without words", undefined, undefined, ""],
      ["an empty text", "", "Nothing scheduled", "Nothing scheduled"],
      ["a text that is no time", "soon", undefined, "soon"],
      ["milliseconds out of range", 9e15, undefined, "9000000000000000"],
    ];
    for (const [name, stored, none, shown] of cases) expect(localTime(stored, none), name).toBe(shown);
  });
});
