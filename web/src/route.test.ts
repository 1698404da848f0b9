import { describe, expect, it } from "vitest";
import { routeFromSearch, type Route } from "./route";

describe("routeFromSearch", () => {
  it("picks the window kind from the query", () => {
    const cases: Array<{ search: string; route: Route }> = [
      { search: "", route: { kind: "main" } },
      { search: "?session=abc", route: { kind: "main" } },
      { search: "?talix-window=settings&session=abc", route: { kind: "main" } },
      { search: "?talix-window=coding&session=9f2c", route: { kind: "session", sessionId: "9f2c" } },
      { search: "?session=a%20b%2Fc&talix-window=coding", route: { kind: "session", sessionId: "a b/c" } },
      { search: "?talix-window=coding", route: { kind: "session-missing" } },
      { search: "?talix-window=coding&session=", route: { kind: "session-missing" } },
    ];
    for (const c of cases) expect(routeFromSearch(c.search), c.search).toEqual(c.route);
  });
});
