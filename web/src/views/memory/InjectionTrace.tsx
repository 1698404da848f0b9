// The "Memory injection trace" panel of the memory area: the newest context
// card the account's memory put into a prompt, with the facts it selected
// and rejected and why, its counts, the vector index status and the card's
// length and hash. Source agents are listed on their own: they follow
// another order than the selected ids and are never matched to them.
// Beside the facts stand the passages of notes and files the same request
// was given, as the run that answered it keeps them (where each came from
// and how long it was, never its text).
import { useCallback, useEffect, useRef, useState } from "react";
import type { GivenPassage } from "../../bridge/knowledge";
import { readRuvekConversation, type RunGiven, type RuvekConversation } from "../../bridge/ruvek";
import { readMemoryInjectionTrace, type InjectionTrace } from "../../bridge/memoryTrace";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";
import { sourceLabel } from "../knowledgeWords";
import { codeWords } from "../words";
import { factName as keyName, sourceWords } from "./factLabel";

// Why a fact was or was not put into the card, in words; the core's reason
// stays under Details.
const REASON_WORDS: Readonly<Record<string, string>> = {
  current_turn_keyword_relevance: "Shares words with this request",
  selected_provider_compute: "Chosen by the model",
  selected_vector_similarity: "Close in meaning to this request",
  stable_communication_preference: "A standing preference for how to answer",
  stable_identity_profile_fact: "A standing fact about who you are",
  semantic_profile_priority: "A core fact of your profile",
  external_agent_distilled: "Summed up by an outside agent",
  selection_limit: "The card was full",
  no_current_turn_relevance: "Not related to this request",
  below_relevance_threshold: "Not close enough to this request",
  suppressed: "Hidden by you",
};

/** A fact's name: the label of its key, or of the part of its id after "profile_fact:". */
function factName(id: string, key?: string): string {
  const named = key !== undefined && key !== "" ? key : id.replace(/^[a-z_]+:/, "");
  return keyName(named);
}

/** Turns read to find the run of the traced request: the trace is the newest, so its turn is among the last. */
const TRACED_TURNS = 5;

const KIND_WORDS: Readonly<Record<GivenPassage["kind"], string>> = { note: "Note", file: "File", attachment: "Attached file" };

/** One passage a request was given, and how: before the request, or found by Ruvek's own search. */
export interface RequestPassage extends GivenPassage {
  readonly how: RunGiven["how"];
}

/**
 * The passages the newest run answering `messageId` was given, those before
 * its request first; null when no run of it is among those read.
 */
export function passagesOfRequest(conversation: Pick<RuvekConversation, "runs" | "given">, messageId: string): RequestPassage[] | null {
  const answering = conversation.runs.filter((r) => r.requesterMessageId === messageId);
  const newest = answering[answering.length - 1];
  if (newest === undefined) return null;
  const of = conversation.given.filter((g) => g.runId === newest.runId);
  const flat = (how: RunGiven["how"]) => of.filter((g) => g.how === how).flatMap((g) => g.passages.map((p) => ({ ...p, how })));
  return [...flat("before_request"), ...flat("searched")];
}

const HOW_WORDS: Readonly<Record<RunGiven["how"], string>> = { before_request: "With the request", searched: "Found by Ruvek's search" };

type PassagesLoad =
  | { state: "loading" }
  | { state: "failed"; sentence: string }
  | { state: "loaded"; passages: readonly RequestPassage[] | null };

function PassagesGiven({ conversationId, messageId }: { conversationId: string; messageId: string }) {
  const [load, setLoad] = useState<PassagesLoad>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setLoad({ state: "loading" });
    readRuvekConversation(conversationId, TRACED_TURNS).then(
      (conversation) => live && setLoad({ state: "loaded", passages: passagesOfRequest(conversation, messageId) }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, [conversationId, messageId]);
  return (
    <>
      <h3 id="trace-passages-title">Passages of your notes and files</h3>
      {load.state === "loading" && (
        <p className="form-progress" aria-busy="true">
          Reading…
        </p>
      )}
      {load.state === "failed" && <ErrorLine className="form-error" id="trace-passages-error" sentence={load.sentence} />}
      {load.state === "loaded" && load.passages === null && (
        <p className="trace-passages-none">The answer to this request is no longer in its conversation.</p>
      )}
      {load.state === "loaded" && load.passages !== null && load.passages.length === 0 && (
        <p className="trace-passages-none">No passages were given: knowledge was off, or nothing matched.</p>
      )}
      {load.state === "loaded" && load.passages !== null && load.passages.length > 0 && (
        <table className="records trace-passages" aria-labelledby="trace-passages-title">
          <thead>
            <tr>
              <th scope="col">Source</th>
              <th scope="col">Kind</th>
              <th scope="col">How</th>
              <th scope="col">Characters</th>
            </tr>
          </thead>
          <tbody>
            {load.passages.map((p, i) => (
              <tr key={`${p.sourceId}-${p.offset}-${i}`} data-kind={p.kind}>
                <td className="trace-passage-source">{sourceLabel(p)}</td>
                <td>{KIND_WORDS[p.kind]}</td>
                <td className="trace-passage-how">{HOW_WORDS[p.how]}</td>
                <td className="trace-passage-characters">{p.characters.toLocaleString("en-US")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}

type Load = { state: "loading" } | { state: "failed"; sentence: string } | { state: "loaded"; trace: InjectionTrace | null };

function TraceBody({ trace }: { trace: InjectionTrace }) {
  return (
    <div className="trace-body" data-trace-id={trace.traceId}>
      <dl className="facts trace-summary">
        <dt>Agent</dt>
        <dd id="trace-agent">{trace.agentName}</dd>
        <dt>Request</dt>
        <dd id="trace-request">{trace.currentRequestLabel}</dd>
        <dt>Selected</dt>
        <dd id="trace-selected-count">{trace.selectedCount}</dd>
        <dt>Rejected</dt>
        <dd id="trace-rejected-count">{trace.rejectedCount}</dd>
        <dt>Withheld by a context reset</dt>
        <dd id="trace-reset-count">{trace.resetSuppressedCount}</dd>
        <dt>Vector index</dt>
        <dd id="trace-vector">
          {codeWords(trace.vectorIndexStatus)}
          {trace.vectorSearchUsed ? "; vector search used" : "; no vector search"}
          {trace.vectorFallbackReason !== "" ? ` (${codeWords(trace.vectorFallbackReason).toLowerCase()})` : ""}
          {trace.staleEmbeddingCount > 0 ? `; ${trace.staleEmbeddingCount} stale` : ""}
        </dd>
        <dt>Card length</dt>
        <dd id="trace-card-length">{trace.cardCharCount.toLocaleString("en-US")} characters</dd>
      </dl>
      <details className="trace-card-details">
        <summary>Details</summary>
        <dl className="facts">
          <dt>Card hash</dt>
          <dd id="trace-card-hash">
            <code>{trace.cardHash}</code>
          </dd>
        </dl>
      </details>

      <h3 id="trace-selected-title">Selected facts</h3>
      {trace.selected.length === 0 ? (
        <p className="trace-selected-none">No facts were selected.</p>
      ) : (
        <>
          <table className="records trace-selected" aria-labelledby="trace-selected-title">
            <thead>
              <tr>
                <th scope="col">Fact</th>
                <th scope="col">Why</th>
              </tr>
            </thead>
            <tbody>
              {trace.selected.map((fact, i) => (
                <tr key={`${fact.id}-${i}`}>
                  <td className="trace-fact-name">{factName(fact.id, fact.key)}</td>
                  <td className="trace-fact-why">{codeWords(fact.reason, REASON_WORDS)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <details className="trace-codes">
            <summary>Details</summary>
            <table className="records">
              <thead>
                <tr>
                  <th scope="col">Id</th>
                  <th scope="col">Key</th>
                  <th scope="col">Reason</th>
                </tr>
              </thead>
              <tbody>
                {trace.selected.map((fact, i) => (
                  <tr key={`${fact.id}-${i}`}>
                    <td className="trace-fact-id">{fact.id}</td>
                    <td className="trace-fact-key">{fact.key}</td>
                    <td className="trace-fact-reason">{fact.reason}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </details>
        </>
      )}
      {trace.selectedSourceAgents.length > 0 && (
        <p id="trace-source-agents">
          {/* One fact per agent is listed, so two facts of one agent named it twice. */}
          Source agents of the selected facts: {[...new Set(trace.selectedSourceAgents.map(sourceWords))].join(", ")}
        </p>
      )}

      <h3 id="trace-rejected-title">Rejected facts</h3>
      {trace.rejected.length === 0 ? (
        <p className="trace-rejected-none">No facts were rejected.</p>
      ) : (
        <>
          <table className="records trace-rejected" aria-labelledby="trace-rejected-title">
            <thead>
              <tr>
                <th scope="col">Fact</th>
                <th scope="col">Why not</th>
              </tr>
            </thead>
            <tbody>
              {trace.rejected.map((candidate, i) => (
                <tr key={`${candidate.id}-${i}`}>
                  <td className="trace-rejected-name">{factName(candidate.id)}</td>
                  <td className="trace-rejected-why">{codeWords(candidate.reason, REASON_WORDS)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <details className="trace-codes">
            <summary>Details</summary>
            <table className="records">
              <thead>
                <tr>
                  <th scope="col">Id</th>
                  <th scope="col">Reason</th>
                </tr>
              </thead>
              <tbody>
                {trace.rejected.map((candidate, i) => (
                  <tr key={`${candidate.id}-${i}`}>
                    <td className="trace-rejected-id">{candidate.id}</td>
                    <td className="trace-rejected-reason">{candidate.reason}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </details>
        </>
      )}
      {trace.agentName === "Ruvek" && trace.conversationId !== "" && trace.sourceMessageId !== null && (
        <PassagesGiven conversationId={trace.conversationId} messageId={trace.sourceMessageId} />
      )}
    </div>
  );
}

/** The newest injection trace, read when shown and on Refresh. */
export function InjectionTracePanel() {
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const reading = useRef(false);

  const refresh = useCallback(() => {
    if (reading.current) return;
    reading.current = true;
    setLoad({ state: "loading" });
    readMemoryInjectionTrace().then(
      (trace) => {
        reading.current = false;
        setLoad({ state: "loaded", trace });
      },
      (error: unknown) => {
        reading.current = false;
        setLoad({ state: "failed", sentence: errorSentence(error) });
      },
    );
  }, []);

  useEffect(refresh, [refresh]);

  return (
    <section aria-labelledby="trace-title" className="injection-trace">
      <h2 id="trace-title">Memory injection trace</h2>
      <div className="form-actions">
        <button type="button" id="trace-refresh" disabled={load.state === "loading"} onClick={refresh}>
          Refresh trace
        </button>
      </div>
      {load.state === "loading" && (
        <p className="form-progress" aria-busy="true">
          Reading…
        </p>
      )}
      {load.state === "failed" && (
        <ErrorLine className="form-error" id="trace-error" sentence={load.sentence} />
      )}
      {load.state === "loaded" &&
        (load.trace === null ? (
          <p id="trace-none" className="trace-none">
            No memory card has been injected into a prompt yet.
          </p>
        ) : (
          <TraceBody trace={load.trace} />
        ))}
    </section>
  );
}
