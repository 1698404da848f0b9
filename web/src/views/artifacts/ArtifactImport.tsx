import { useState } from "react";
import { importFile, type ImportProgress } from "../../bridge/fileImport";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";

type Run = { state: "idle" } | { state: "running"; progress: ImportProgress | null } | { state: "done"; artifactId: string } | { state: "failed"; sentence: string };

const percent = (p: ImportProgress) => Math.floor((p.stored * 100) / Math.max(p.total, 1));

/**
 * "Import a file": the chosen file becomes a verified blob and one "file"
 * record naming it. Progress follows the chunks the store still lacks; after
 * an interruption, importing the same file again resumes.
 */
export function ArtifactImport({ onImported }: { onImported: () => Promise<unknown> }) {
  const [file, setFile] = useState<File | null>(null);
  const [artifactId, setArtifactId] = useState("");
  const [run, setRun] = useState<Run>({ state: "idle" });

  const start = async () => {
    if (file === null) return;
    setRun({ state: "running", progress: null });
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const id = artifactId.trim() === "" ? `file.${file.name}` : artifactId;
      const done = await importFile({ name: file.name, type: file.type, bytes }, id, file.name, (progress) =>
        setRun({ state: "running", progress }),
      );
      setRun({ state: "done", artifactId: done.artifactId });
    } catch (error) {
      setRun({ state: "failed", sentence: errorSentence(error) });
    }
    await onImported();
  };

  return (
    <section aria-label="Import a file">
      <h3>Import a file</h3>
      <form
        id="artifact-import-form"
        onSubmit={(event) => {
          event.preventDefault();
          void start();
        }}
      >
        <input id="artifact-import-file" type="file" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
        <label>
          Artifact id
          <input id="artifact-import-id" value={artifactId} placeholder="file.<name>" onChange={(e) => setArtifactId(e.currentTarget.value)} />
        </label>
        <button id="artifact-import-run" type="submit" disabled={file === null || run.state === "running"}>
          Import
        </button>
      </form>
      {run.state === "running" && (
        <p id="artifact-import-progress">{run.progress === null ? "Hashing…" : `${percent(run.progress)} %`}</p>
      )}
      {run.state === "done" && <p id="artifact-import-done">Imported {run.artifactId}: 100 %</p>}
      {run.state === "failed" && <ErrorLine id="artifact-import-error" className="error" sentence={run.sentence} />}
    </section>
  );
}
