// The sources under an answer that was given passages of the user's notes
// and files: a note by its title (opened in Memory's wiki), a file by its
// path and, for a PDF, its page (opened with the desktop's opener), an
// attached file by its name. A few are shown; the rest wait behind
// "and N more". A file the core will not open says why beside the list.
// Knowledge that could not be searched for the request says so under the
// answer, which was written without its passages.
import { useState } from "react";
import { openKnowledgeFile, type AnswerSource } from "../../bridge/knowledge";
import type { RunGiven } from "../../bridge/ruvek";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";
import { sourceLabel } from "../knowledgeWords";
import { useGo } from "../navigation";
import { openNoteInMemory } from "../memory/memoryPlace";

/** Sources shown before "and N more". */
export const SOURCES_SHOWN = 3;

/**
 * Each source once: passages of one note or of one page of a file are one
 * source, in the order the answer was given them.
 */
export function distinctSources(sources: readonly AnswerSource[]): AnswerSource[] {
  const seen = new Set<string>();
  const out: AnswerSource[] = [];
  for (const s of sources) {
    const key = `${s.kind}\u0000${s.sourceId}\u0000${s.page ?? ""}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(s);
  }
  return out;
}

export function AnswerSources({ sources, messageId }: { sources: readonly AnswerSource[]; messageId: string }) {
  const go = useGo();
  const [all, setAll] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const listed = distinctSources(sources);
  if (listed.length === 0) return null;
  const shown = all ? listed : listed.slice(0, SOURCES_SHOWN);
  const open = (source: AnswerSource) => {
    setProblem(null);
    if (source.kind === "note") {
      openNoteInMemory({ memoryId: source.openTarget, title: source.title });
      go("memory");
      return;
    }
    openKnowledgeFile(source.openTarget).catch((error: unknown) => setProblem(errorSentence(error)));
  };
  return (
    <div className="ruvek-answer-sources" data-message-id={messageId}>
      <span className="ruvek-answer-sources-label">Sources:</span>
      <ul className="ruvek-answer-source-list">
        {shown.map((s) => (
          <li key={`${s.kind}-${s.sourceId}-${s.page ?? ""}`} className="ruvek-answer-source" data-kind={s.kind}>
            {s.kind === "attachment" ? (
              <span className="ruvek-answer-source-name" title="A file attached to your message">
                {sourceLabel(s)}
              </span>
            ) : (
              <button
                type="button"
                className="ruvek-answer-source-open"
                title={s.kind === "note" ? "Open the note in Memory" : `Open ${s.openTarget}`}
                onClick={() => open(s)}
              >
                {sourceLabel(s)}
              </button>
            )}
          </li>
        ))}
        {listed.length > shown.length && (
          <li>
            <button type="button" className="ruvek-answer-sources-more" onClick={() => setAll(true)}>
              and {listed.length - shown.length} more
            </button>
          </li>
        )}
      </ul>
      {problem !== null && <ErrorLine className="form-error ruvek-answer-source-error" sentence={problem} />}
    </div>
  );
}

export const WITHOUT_KNOWLEDGE = "This answer was written without passages from your knowledge.";

/**
 * What the answer's run says of knowledge it could not search; null when it searched it. A request
 * still given passages from the rest says only what was left out.
 */
export function knowledgeProblem(given: readonly RunGiven[], runId: string | null): string | null {
  if (runId === null) return null;
  const failed = given.find((g) => g.runId === runId && g.problem !== null);
  if (failed === undefined || failed.problem === null) return null;
  return failed.passages.length > 0 ? failed.problem : `${WITHOUT_KNOWLEDGE} ${failed.problem}`;
}

export function AnswerKnowledgeProblem({ problem }: { problem: string | null }) {
  if (problem === null) return null;
  return <p className="ruvek-answer-knowledge-problem">{problem}</p>;
}
