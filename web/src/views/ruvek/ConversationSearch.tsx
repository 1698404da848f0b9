// The search field above the conversation list. It asks the core as the
// user types, a moment after the last key, and shows only the answer to the
// newest query: an answer to an older one that arrives late is dropped.
// Each result names the conversation and shows the passage that matched,
// its words marked; the passage is drawn as text, never as markup. Ctrl+K
// or Ctrl+F puts the focus in the field from anywhere in the chat; Esc in
// the field clears it. While older conversations are still being indexed
// the answer says so, and the field asks again a moment later (each ask
// indexes a little more) until the answer is whole. While anything is
// typed the results stand in the list's place (`onActive`): the whole list
// under them would push them out of sight.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { searchRuvekConversations, type RuvekSearchResult } from "../../bridge/ruvek";
import { errorSentence } from "../../bridge/talix";

/** How long the field waits after the last key before it asks. */
export const SEARCH_DELAY_MS = 200;

/** How long the field waits before it asks again while older conversations are still being indexed. */
export const STILL_INDEXING_DELAY_MS = 1000;

/** Ctrl+K or Ctrl+F: the search field, wherever the focus is in the chat. */
export function searchKey(key: { key: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean; isComposing: boolean }): boolean {
  const k = key.key.toLowerCase();
  return key.ctrlKey && !key.shiftKey && !key.altKey && !key.metaKey && !key.isComposing && (k === "k" || k === "f");
}

type Found =
  | { readonly state: "idle" }
  | { readonly state: "searching"; readonly query: string }
  | { readonly state: "found"; readonly query: string; readonly results: readonly RuvekSearchResult[]; readonly stillIndexing: boolean }
  | { readonly state: "failed"; readonly sentence: string };

export function ConversationSearch({
  onOpen,
  onActive,
}: {
  readonly onOpen: (conversationId: string, messageId: string | null) => void;
  /** Whether a search is typed, so the list it stands in for steps aside. */
  readonly onActive?: (active: boolean) => void;
}) {
  const [query, setQuery] = useState("");
  const active = query.trim() !== "";
  useEffect(() => onActive?.(active), [active, onActive]);
  const [found, setFound] = useState<Found>({ state: "idle" });
  const field = useRef<HTMLInputElement | null>(null);
  // The number of the newest query asked; an answer to an earlier one is dropped.
  const asked = useRef(0);
  // Counts the asks again of the same query while the index is being completed.
  const [again, setAgain] = useState(0);

  useEffect(() => {
    const wanted = query.trim();
    const number = ++asked.current;
    if (wanted === "") {
      setFound({ state: "idle" });
      return;
    }
    const timer = window.setTimeout(
      () => {
        // Asked again, the answer shown stays until the new one comes.
        if (again === 0) setFound({ state: "searching", query: wanted });
        searchRuvekConversations(wanted).then(
          (answer) => {
            if (number !== asked.current) return;
            setFound({ state: "found", query: wanted, results: answer.results, stillIndexing: answer.stillIndexing });
            if (answer.stillIndexing) setAgain((n) => n + 1);
          },
          (error: unknown) => number === asked.current && setFound({ state: "failed", sentence: errorSentence(error) }),
        );
      },
      again === 0 ? SEARCH_DELAY_MS : STILL_INDEXING_DELAY_MS,
    );
    return () => window.clearTimeout(timer);
  }, [query, again]);

  const onType = (value: string) => {
    setAgain(0);
    setQuery(value);
  };

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (!searchKey(event)) return;
      event.preventDefault();
      field.current?.focus();
      field.current?.select();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const onFieldKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Escape" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    onType("");
  };

  return (
    <div className="ruvek-search" role="search">
      <label htmlFor="ruvek-search-field" className="visually-hidden">
        Search conversations
      </label>
      <input
        id="ruvek-search-field"
        ref={field}
        type="search"
        placeholder="Search conversations (Ctrl+K)"
        aria-keyshortcuts="Control+K Control+F"
        autoComplete="off"
        spellCheck={false}
        maxLength={400}
        value={query}
        onChange={(event) => onType(event.target.value)}
        onKeyDown={onFieldKey}
      />
      {found.state === "searching" && (
        <p className="ruvek-search-status" aria-busy="true">
          Searching…
        </p>
      )}
      {found.state === "failed" && (
        <p className="form-error" id="ruvek-search-error" role="alert">
          {found.sentence}
        </p>
      )}
      {found.state === "found" && found.results.length === 0 && !found.stillIndexing && (
        <p className="ruvek-search-status" id="ruvek-search-none" role="status">
          No conversation holds “{found.query}”.
        </p>
      )}
      {found.state === "found" && found.stillIndexing && (
        <p className="ruvek-search-status" id="ruvek-search-indexing" role="status">
          Older conversations are still being indexed; more may be found in a moment.
        </p>
      )}
      {found.state === "found" && found.results.length > 0 && (
        <ul className="ruvek-search-results" aria-label="Search results">
          {found.results.map((r) => (
            <li key={r.conversationId}>
              <button
                type="button"
                className="ruvek-search-result"
                data-conversation-id={r.conversationId}
                data-message-id={r.messageId ?? undefined}
                onClick={() => onOpen(r.conversationId, r.messageId)}
              >
                <span className="ruvek-search-title">{r.title}</span>
                <span className="ruvek-search-excerpt">
                  {r.excerpt.map((piece, i) => (piece.marked ? <mark key={i}>{piece.text}</mark> : <span key={i}>{piece.text}</span>))}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
