import { useState } from "react";
import { importSyncPayload, type SyncImportResult, type SyncSummary } from "../bridge/phoneLinkCommands";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";

// A file larger than this is refused before it is read: the earlier format
// carries conversations and node memory, never media.
export const LEGACY_IMPORT_LIMIT_BYTES = 16 * 1024 * 1024;

type Run = { state: "idle" } | { state: "running" } | { state: "done"; result: SyncImportResult } | { state: "failed"; sentence: string };

function readFileText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : "");
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsText(file);
  });
}

/** The payload as an object, or the sentence saying why the text is not one. */
export function legacyPayloadOf(text: string): { payload: Record<string, unknown> } | { refusal: string } {
  if (text.trim() === "") return { refusal: "Paste the payload or choose its file first." };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { refusal: `This is not valid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    return { refusal: "The payload must be one JSON object, as Ondova exported it." };
  }
  return { payload: value as Record<string, unknown> };
}

/**
 * Importing a sync payload in Ondova's earlier format, from a file or
 * pasted. The text stays as the user gave it whatever the outcome; a
 * refusal is shown as one sentence beside it.
 */
export function PhoneLegacyImport({ onSummary }: { onSummary: (summary: SyncSummary) => void }) {
  const [text, setText] = useState("");
  const [run, setRun] = useState<Run>({ state: "idle" });

  const chooseFile = (file: File | undefined) => {
    if (file === undefined) return;
    if (file.size > LEGACY_IMPORT_LIMIT_BYTES) {
      setRun({ state: "failed", sentence: "This file is larger than 16 MB and is not an Ondova sync payload." });
      return;
    }
    readFileText(file).then(
      (content) => {
        setText(content);
        setRun({ state: "idle" });
      },
      (e: unknown) => setRun({ state: "failed", sentence: `The file could not be read: ${errorSentence(e)}` }),
    );
  };

  const runImport = () => {
    const parsed = legacyPayloadOf(text);
    if ("refusal" in parsed) {
      setRun({ state: "failed", sentence: parsed.refusal });
      return;
    }
    setRun({ state: "running" });
    importSyncPayload(parsed.payload).then(
      (result) => {
        setRun({ state: "done", result });
        onSummary(result.summary);
      },
      (e: unknown) => setRun({ state: "failed", sentence: errorSentence(e) }),
    );
  };

  return (
    <section className="phone-legacy-import" aria-labelledby="phone-legacy-import-title">
      <h2 id="phone-legacy-import-title">Import an earlier sync payload</h2>
      <div className="field">
        <label htmlFor="phone-legacy-file">Payload file</label>
        <input
          id="phone-legacy-file"
          type="file"
          accept="application/json,.json"
          disabled={run.state === "running"}
          onChange={(e) => chooseFile(e.target.files?.[0])}
        />
      </div>
      <div className="field">
        <label htmlFor="phone-legacy-text">Or paste the payload</label>
        <textarea
          id="phone-legacy-text"
          rows={6}
          spellCheck={false}
          value={text}
          disabled={run.state === "running"}
          onChange={(e) => setText(e.target.value)}
        />
      </div>
      {run.state === "failed" && <ErrorLine className="phone-legacy-error" id="phone-legacy-error" sentence={run.sentence} />}
      {run.state === "done" && (
        <p className="phone-legacy-result" id="phone-legacy-result" role="status">
          Imported: {run.result.summary.agentCount} agents, {run.result.summary.syncedConversationCount} conversations,{" "}
          {run.result.summary.memoryEventCount} memory events. {run.result.redactionPolicy}
        </p>
      )}
      <button
        type="button"
        id="phone-legacy-run"
        disabled={run.state === "running"}
        aria-busy={run.state === "running"}
        onClick={runImport}
      >
        {run.state === "running" ? "Importing…" : "Import"}
      </button>
    </section>
  );
}
