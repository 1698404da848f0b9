// Which view a window shows, from its address. The main window loads the start
// page plainly; a Velmarr session window loads it with the query
// "talix-window=coding&session={session id}".

export type Route =
  | { readonly kind: "main" }
  | { readonly kind: "session"; readonly sessionId: string }
  | { readonly kind: "session-missing" };

export function routeFromSearch(search: string): Route {
  const query = new URLSearchParams(search);
  if (query.get("talix-window") !== "coding") return { kind: "main" };
  const sessionId = query.get("session");
  if (sessionId === null || sessionId.trim() === "") return { kind: "session-missing" };
  return { kind: "session", sessionId };
}
