// The review of the memory files Claude Code and Codex keep on this
// computer: on the user's request the core reads them and proposes their
// sections as candidates, metadata only (title, source label, size); the
// user imports one section at a time. When the files changed since the
// proposal the core refuses, and the view reads the fresh proposal at once.
// The record an import wrote is shown back as plain text: nothing of it is
// ever read as HTML. One command at a time.
import { useCallback, useRef, useState } from "react";
import {
  RUNTIME_CANDIDATES_CHANGED,
  RUNTIME_NAMES,
  SIZE_BUCKET_LABELS,
  discoverRuntimeMemory,
  importRuntimeMemoryCandidate,
  readImportedRecord,
  type ImportedRecord,
  type RuntimeMemoryCandidate,
  type RuntimeMemoryImportReport,
  type RuntimeMemoryScan,
} from "../../bridge/knowledgeImport";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";

type Busy = "idle" | "discovering" | "importing";

interface Imported {
  readonly report: RuntimeMemoryImportReport;
  readonly record: ImportedRecord | null;
}

function CandidateRow({
  candidate,
  busy,
  onImport,
}: {
  candidate: RuntimeMemoryCandidate;
  busy: boolean;
  onImport: (candidate: RuntimeMemoryCandidate) => void;
}) {
  return (
    <tr className="runtime-candidate" data-candidate-id={candidate.candidateId}>
      <td className="candidate-title">{candidate.title}</td>
      <td className="candidate-runtime">{RUNTIME_NAMES[candidate.runtime]}</td>
      <td className="candidate-label">{candidate.sourceLabel}</td>
      <td className="candidate-size">{SIZE_BUCKET_LABELS[candidate.sizeBucket]}</td>
      <td className="record-actions">
        <button type="button" disabled={busy} aria-label={`Import ${candidate.title}`} onClick={() => onImport(candidate)}>
          Import
        </button>
      </td>
    </tr>
  );
}

function Proposal({
  scan,
  busy,
  onImport,
}: {
  scan: RuntimeMemoryScan;
  busy: boolean;
  onImport: (candidate: RuntimeMemoryCandidate) => void;
}) {
  // The core sends the same withheld-content notice for every candidate.
  const previews = [...new Set(scan.candidates.map((c) => c.preview))];
  return (
    <div className="runtime-memory-proposal">
      <p className="runtime-memory-notice" id="runtime-memory-notice" role="note">
        {scan.privacyNotice}
      </p>
      <p id="runtime-memory-scanned">
        {scan.scannedSourceCount === 1 ? "1 memory file read." : `${scan.scannedSourceCount} memory files read.`}
      </p>
      {scan.candidates.length === 0 ? (
        <p className="runtime-memory-none" id="runtime-memory-none">
          No sections to import.
        </p>
      ) : (
        <>
          {previews.map((preview) => (
            <p key={preview} className="runtime-memory-preview">
              {preview}
            </p>
          ))}
          <table className="records" id="runtime-memory-candidates">
            <thead>
              <tr>
                <th scope="col">Section</th>
                <th scope="col">Tool</th>
                <th scope="col">Source</th>
                <th scope="col">Size</th>
                <th scope="col">
                  <span className="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {scan.candidates.map((c) => (
                <CandidateRow key={c.candidateId} candidate={c} busy={busy} onImport={onImport} />
              ))}
            </tbody>
          </table>
        </>
      )}
      {scan.skippedSources.length > 0 && (
        <div className="runtime-memory-skipped">
          <h3 id="runtime-memory-skipped-title">Not proposed</h3>
          <ul id="runtime-memory-skipped" aria-labelledby="runtime-memory-skipped-title">
            {scan.skippedSources.map((s, i) => (
              <li key={`${i}-${s.sourceLabel}`} className="runtime-skipped-source">
                <span className="skipped-label">{s.sourceLabel}</span>: <span className="skipped-reason">{s.reason}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function ImportedResult({ imported }: { imported: Imported }) {
  const { report, record } = imported;
  return (
    <div
      className="runtime-memory-imported"
      id="runtime-memory-imported"
      data-imported={String(report.imported)}
      data-memory-id={report.memoryId}
    >
      <p className="form-saved" id="runtime-memory-result" role="status">
        {report.imported
          ? `Imported as ${report.memoryId}.`
          : `Already imported as ${report.memoryId}; nothing was written.`}
      </p>
      {record !== null && (
        <>
          <h3 className="runtime-imported-title">{record.title}</h3>
          <pre className="document-text" id="runtime-memory-imported-markdown">
            {record.markdown}
          </pre>
        </>
      )}
    </div>
  );
}

/** Metadata-only discovery of Claude Code and Codex memory, and the import of one reviewed section. */
export function RuntimeMemoryReview() {
  const [busy, setBusy] = useState<Busy>("idle");
  const [scan, setScan] = useState<RuntimeMemoryScan | null>(null);
  const [imported, setImported] = useState<Imported | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  const [rediscovered, setRediscovered] = useState(false);
  const running = useRef(false);

  const discover = useCallback(async () => {
    setBusy("discovering");
    setScan(await discoverRuntimeMemory());
  }, []);

  // One command (or an import and the discovery it leads to) at a time.
  const guarded = useCallback((work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    work()
      .catch((error: unknown) => setSentence(errorSentence(error)))
      .finally(() => {
        running.current = false;
        setBusy("idle");
      });
  }, []);

  const look = () =>
    guarded(async () => {
      setSentence(null);
      setImported(null);
      setRediscovered(false);
      await discover();
    });

  const importOne = (candidate: RuntimeMemoryCandidate) =>
    guarded(async () => {
      setSentence(null);
      setImported(null);
      setRediscovered(false);
      setBusy("importing");
      let report: RuntimeMemoryImportReport;
      try {
        report = await importRuntimeMemoryCandidate(candidate.candidateId);
      } catch (error) {
        const refused = errorSentence(error);
        setSentence(refused);
        if (refused !== RUNTIME_CANDIDATES_CHANGED) return;
        // The reviewed section is gone or moved: show the fresh proposal.
        setScan(null);
        await discover();
        setRediscovered(true);
        return;
      }
      let record: ImportedRecord | null = null;
      try {
        record = await readImportedRecord(report.memoryId);
      } catch {
        // The import itself succeeded; the text is only shown back when it can be read.
      }
      setImported({ report, record });
    });

  return (
    <section className="runtime-memory" id="runtime-memory" aria-labelledby="runtime-memory-title">
      <h2 id="runtime-memory-title">Memory from Claude Code and Codex</h2>
      <p className="runtime-memory-about">
        TALIX OS can look for the memory files that Claude Code and Codex keep in your home folder. Only each
        section's title, source and size are shown here; you import one section at a time, as source material.
      </p>
      <div className="form-actions">
        <button type="button" id="runtime-memory-discover" disabled={busy !== "idle"} onClick={look}>
          {scan === null ? "Look for runtime memory" : "Look again"}
        </button>
      </div>
      {busy === "discovering" && (
        <p className="form-progress" id="runtime-memory-progress" role="status" aria-busy="true">
          Reading the memory files…
        </p>
      )}
      {busy === "importing" && (
        <p className="form-progress" id="runtime-memory-progress" role="status" aria-busy="true">
          Importing the section…
        </p>
      )}
      {sentence !== null && (
        <ErrorLine className="form-error" id="runtime-memory-error" sentence={sentence} />
      )}
      {rediscovered && (
        <p className="runtime-memory-rediscovered" id="runtime-memory-rediscovered" role="status">
          The memory files were read again: review the fresh proposal below.
        </p>
      )}
      {imported !== null && <ImportedResult imported={imported} />}
      {scan !== null && <Proposal scan={scan} busy={busy !== "idle"} onImport={importOne} />}
    </section>
  );
}
