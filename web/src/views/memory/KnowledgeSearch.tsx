// A look into what Ruvek can answer from, in the memory area's Import tab
// below the knowledge folders: the account's knowledge (My notes when on
// for new conversations, every folder added) searched as a run would, the
// passages best first by their source and page. A source that could not be
// searched is named above the results, one line each with the step that
// helps, so an empty or short list is never read as knowledge that holds
// nothing on the question.
import { useRef, useState, type FormEvent } from "react";
import { searchKnowledge, type KnowledgeSearch as Found } from "../../bridge/knowledge";
import { errorSentence } from "../../bridge/talix";
import { TextField } from "../fields";
import { ErrorLine } from "../errorLine";
import { sourceLabel } from "../knowledgeWords";

type SearchState =
  | { readonly state: "idle" }
  | { readonly state: "searching" }
  | { readonly state: "found"; readonly found: Found }
  | { readonly state: "failed"; readonly sentence: string };

export function KnowledgeSearch() {
  const [query, setQuery] = useState("");
  const [search, setSearch] = useState<SearchState>({ state: "idle" });
  // Only the newest search's answer is shown.
  const asked = useRef(0);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const words = query.trim();
    if (words === "") return;
    const at = ++asked.current;
    setSearch({ state: "searching" });
    searchKnowledge(words).then(
      (found) => at === asked.current && setSearch({ state: "found", found }),
      (error: unknown) => at === asked.current && setSearch({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  return (
    <section aria-labelledby="knowledge-search-title" className="knowledge-search" id="knowledge-search">
      <h2 id="knowledge-search-title">Search your knowledge</h2>
      <form id="knowledge-search-form" className="record-form" onSubmit={submit} noValidate>
        <TextField
          id="knowledge-search-query"
          label="Look for"
          value={query}
          onChange={setQuery}
          hint="What Ruvek would find in My notes (when it is on for new conversations) and in your knowledge folders."
        />
        <div className="form-actions">
          <button type="submit" id="knowledge-search-run" className="primary" disabled={query.trim() === "" || search.state === "searching"}>
            Search
          </button>
        </div>
      </form>
      {search.state === "searching" && (
        <p className="form-progress" aria-busy="true">
          Searching…
        </p>
      )}
      {search.state === "failed" && <ErrorLine className="form-error" id="knowledge-search-error" sentence={search.sentence} />}
      {search.state === "found" && (
        <>
          {search.found.leftOut.length > 0 && (
            <ul className="knowledge-search-left-out" id="knowledge-search-left-out" role="alert">
              {search.found.leftOut.map((sentence) => (
                <li key={sentence} className="knowledge-search-left-out-line">
                  {sentence}
                </li>
              ))}
            </ul>
          )}
          {search.found.passages.length === 0 ? (
            <p className="knowledge-search-none">No passage found.</p>
          ) : (
            <ol className="knowledge-search-results" id="knowledge-search-results">
              {search.found.passages.map((p, i) => (
                <li key={`${p.kind}-${p.sourceId}-${i}`} className="knowledge-search-result" data-kind={p.kind}>
                  <p className="knowledge-search-source">{sourceLabel(p)}</p>
                  <p className="knowledge-search-text">{p.text}</p>
                </li>
              ))}
            </ol>
          )}
        </>
      )}
    </section>
  );
}
