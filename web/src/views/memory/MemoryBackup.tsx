// The account's memory backup: written as one file into a chosen folder, or
// merged back from a backup file (paths typed, or picked in the shell's open
// dialog). Both run in the core's backup lane and
// can take a while over a large memory, so the view says what is running
// until the core answers, allows one backup command at a time, and then
// shows the counts the core reported or its refusal as worded.
import { useState, type FormEvent } from "react";
import {
  choosePath,
  exportMemoryNodeBackup,
  importMemoryNodeBackup,
  type PortableBackupExportResult,
  type PortableBackupImportSummary,
} from "../../bridge/memoryViews";
import { errorSentence } from "../../bridge/talix";
import { TextField } from "../fields";
import { useGuardedRun } from "../MemoryLedger";
import { localTime } from "../words";

type Action = "export" | "import";

const RUNNING: Readonly<Record<Action, string>> = {
  export: "Writing the memory backup…",
  import: "Merging the memory backup…",
};

/** An export time (milliseconds since the epoch) as UTC text. */
export function exportedAtText(millis: number): string {
  return localTime(millis);
}

function ExportResult({ result }: { result: PortableBackupExportResult }) {
  const { counts } = result;
  return (
    <div id="backup-export-result" className="backup-result" role="status">
      <p>
        Backup written: <code id="backup-export-path">{result.path}</code>
      </p>
      <ul className="backup-counts">
        <li>Facts: {counts.factCount}</li>
        <li>Nodes: {counts.nodeCount}</li>
        <li>Edges: {counts.edgeCount}</li>
        <li>Sensitive records left out: {counts.sensitiveSkippedCount}</li>
      </ul>
      <p className="field-hint">
        Exported at {exportedAtText(result.exportedAt)}
        {result.sizeBytes !== null ? `, ${result.sizeBytes} bytes` : ""}.
      </p>
    </div>
  );
}

function ImportResult({ summary }: { summary: PortableBackupImportSummary }) {
  return (
    <div id="backup-import-result" className="backup-result" role="status">
      <p>Backup merged.</p>
      <ul className="backup-counts">
        <li>Nodes added: {summary.nodesAdded}</li>
        <li>Nodes updated: {summary.nodesUpdated}</li>
        <li>Nodes skipped: {summary.nodesSkipped}</li>
        <li>Edges added: {summary.edgesAdded}</li>
        <li>Edges updated: {summary.edgesUpdated}</li>
        <li>Edges skipped: {summary.edgesSkipped}</li>
        <li>Sensitive records left out: {summary.sensitiveSkippedCount}</li>
      </ul>
      {summary.futureDatedSkippedCount > 0 && (
        <p id="backup-import-future">
          Skipped {summary.futureDatedSkippedCount} nodes and edges dated in the future (the device that wrote the backup
          had its clock ahead).
        </p>
      )}
    </div>
  );
}

export function MemoryBackup() {
  const [folder, setFolder] = useState("");
  const [file, setFile] = useState("");
  const [action, setAction] = useState<Action>("export");
  const [exported, setExported] = useState<PortableBackupExportResult | null>(null);
  const [imported, setImported] = useState<PortableBackupImportSummary | null>(null);
  const [chooseError, setChooseError] = useState<string | null>(null);
  const { progress, run, busy } = useGuardedRun();

  // The runner starts the command only when no other backup command is pending.
  const start = <T,>(which: Action, command: () => Promise<T>, onDone: (value: T) => void) =>
    run(
      () => {
        setAction(which);
        if (which === "export") setExported(null);
        else setImported(null);
        return command();
      },
      onDone,
      true,
    );

  const exportBackup = (event: FormEvent) => {
    event.preventDefault();
    start("export", () => exportMemoryNodeBackup(folder), (result) => {
      setExported(result);
      // The written file is the one to import on another computer, or here.
      setFile((current) => (current === "" ? result.path : current));
    });
  };

  // A path chosen in the dialog fills the field; a cancelled dialog leaves it as it was.
  const choose = (title: string, folderWanted: boolean, set: (path: string) => void) => {
    setChooseError(null);
    return choosePath(title, folderWanted).then(
      (chosen) => {
        if (chosen !== null) set(chosen);
      },
      (error: unknown) => setChooseError(errorSentence(error)),
    );
  };

  const importBackup = (event: FormEvent) => {
    event.preventDefault();
    start("import", () => importMemoryNodeBackup(file), setImported);
  };

  return (
    <section aria-labelledby="backup-title" className="memory-backup">
      <h2 id="backup-title">Memory backup</h2>
      <form id="backup-export-form" className="record-form" aria-label="Export memory backup" onSubmit={exportBackup} noValidate>
        <TextField
          id="backup-export-folder"
          label="Destination folder"
          value={folder}
          onChange={setFolder}
          hint="The backup is written there as talix-node-backup.json. Sensitive records are left out."
        />
        <div className="form-actions">
          <button type="button" id="backup-export-choose" disabled={busy} onClick={() => choose("Backup folder", true, setFolder)}>
            Choose folder…
          </button>
          <button type="submit" id="backup-export" className="primary" disabled={busy}>
            Export backup
          </button>
        </div>
      </form>
      <form id="backup-import-form" className="record-form" aria-label="Import memory backup" onSubmit={importBackup} noValidate>
        <TextField id="backup-import-file" label="Backup file" value={file} onChange={setFile} hint="A backup file of at most 50 MB." />
        <div className="form-actions">
          <button type="button" id="backup-import-choose" disabled={busy} onClick={() => choose("Backup file", false, setFile)}>
            Choose file…
          </button>
          <button type="submit" id="backup-import" className="primary" disabled={busy}>
            Import backup
          </button>
        </div>
      </form>
      {chooseError !== null && (
        <p id="backup-choose-error" className="form-error" role="alert">
          {chooseError}
        </p>
      )}
      {progress.state === "saving" && (
        <p id="backup-progress" className="form-progress" aria-busy="true" role="status">
          {RUNNING[action]}
        </p>
      )}
      {progress.state === "failed" && (
        <p id="backup-error" className="form-error" role="alert">
          {progress.sentence}
        </p>
      )}
      {exported !== null && <ExportResult result={exported} />}
      {imported !== null && <ImportResult summary={imported} />}
    </section>
  );
}
