// The memory read Ruvek's memory.read tool performs, run by the user: a
// query and an optional bound, answered with the records, what was left out
// and the read's receipt. Every text is the core's, shown as text.
import { useState, type FormEvent } from "react";
import { readRuvekMemory, type RuvekMemoryReadResult } from "../../bridge/ruvek";
import { TextField } from "../fields";
import { ActionStatus, useAction } from "./action";
import { ErrorLine } from "../errorLine";
import { localTime } from "../words";

export const MEMORY_BOUND_SENTENCE = "Most results must be a whole number of 0 or more.";

/** The bound as typed: absent when blank, null when it is not a whole number of 0 or more. */
export function memoryBound(typed: string): number | undefined | null {
  const trimmed = typed.trim();
  if (trimmed === "") return undefined;
  if (!/^\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return Number.isSafeInteger(n) ? n : null;
}

function MemoryResult({ result }: { result: RuvekMemoryReadResult }) {
  return (
    <div className="ruvek-memory-result" aria-live="polite">
      {result.records.length === 0 ? (
        <p className="ruvek-empty" id="ruvek-memory-none">
          Nothing in memory matched.
        </p>
      ) : (
        <ol className="ruvek-memory-records">
          {result.records.map((r) => (
            <li key={r.memoryId} className="ruvek-memory-record" data-memory-id={r.memoryId}>
              <strong className="ruvek-memory-title">{r.title}</strong> <span className="ruvek-memory-kind">{r.kind}</span>
              <p className="ruvek-memory-excerpt">{r.excerpt}</p>
              {r.tags.length > 0 && <p className="ruvek-memory-tags">{r.tags.join(", ")}</p>}
            </li>
          ))}
        </ol>
      )}
      {result.omittedMemoryIds.length > 0 && (
        <p className="field-hint" id="ruvek-memory-omitted">
          {result.omittedMemoryIds.length === 1 ? "1 more record was left out." : `${result.omittedMemoryIds.length} more records were left out.`}
        </p>
      )}
      <p className="field-hint" id="ruvek-memory-receipt">
        Receipt {result.receipt.receiptId} ({result.receipt.status}), read at {localTime(result.generatedAt)}
      </p>
    </div>
  );
}

export function RuvekMemoryPanel() {
  const [query, setQuery] = useState("");
  const [bound, setBound] = useState("");
  const [localError, setLocalError] = useState<string | null>(null);
  const [result, setResult] = useState<RuvekMemoryReadResult | null>(null);
  const read = useAction();

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const maxResults = memoryBound(bound);
    if (maxResults === null) {
      setLocalError(MEMORY_BOUND_SENTENCE);
      return;
    }
    setLocalError(null);
    read.run(
      () => readRuvekMemory(query, maxResults),
      (answer) => setResult(answer),
      "Memory read.",
    );
  };

  return (
    <section aria-labelledby="ruvek-memory-title" className="ruvek-memory">
      <h3 id="ruvek-memory-title">Read memory</h3>
      <form id="ruvek-memory-form" className="record-form" onSubmit={submit} noValidate>
        <TextField id="ruvek-memory-query" label="What to look for" value={query} onChange={setQuery} />
        <TextField id="ruvek-memory-max" label="Most results (optional)" value={bound} onChange={setBound} />
        <div className="form-actions">
          <button type="submit" id="ruvek-memory-read" disabled={read.busy}>
            Read memory
          </button>
        </div>
        {localError !== null && (
          <ErrorLine className="form-error" id="ruvek-memory-local-error" sentence={localError} />
        )}
        {read.progress.state === "failed" || read.progress.state === "running" ? (
          <ActionStatus id="ruvek-memory" progress={read.progress} />
        ) : null}
      </form>
      {result !== null && read.progress.state !== "failed" && <MemoryResult result={result} />}
    </section>
  );
}
