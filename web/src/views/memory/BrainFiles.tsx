// Brain files: the markdown file of one memory record, written into the
// workspace for an editor. The view lists the account's live records (read
// with the account they belong to), writes a record's file for that account
// and keeps a status line for every file it wrote. When the signed-in
// account changed since the list was read, the core refuses the write with
// its "refresh" sentence, and the view offers to read the list again.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { readMemoryActivity, type ActivityRecord, type ActivitySnapshot } from "../../bridge/memory";
import {
  BRAIN_FILE_ACCOUNT_CHANGED,
  materializeBrainFile,
  readBrainFileStatus,
  type BrainFileMaterialization,
  type BrainFileStatus,
} from "../../bridge/memoryViews";
import { errorSentence } from "../../bridge/talix";
import { SaveStatus, TextField } from "../fields";
import { useGuardedRun } from "../MemoryLedger";
import { ErrorLine } from "../errorLine";
import { factKeyOf, factTitle } from "./factLabel";
import { localTime } from "../words";

interface WrittenFile {
  readonly written: BrainFileMaterialization;
  readonly status: BrainFileStatus | null;
  /** The status check's refusal, when it refused. */
  readonly statusError: string | null;
}

/** The file's status; a refused check is kept with the file, which stays written. */
async function withStatus(written: BrainFileMaterialization): Promise<WrittenFile> {
  try {
    return { written, status: await readBrainFileStatus(written.path), statusError: null };
  } catch (error) {
    return { written, status: null, statusError: errorSentence(error) };
  }
}

function StatusLine({ status }: { status: BrainFileStatus }) {
  if (!status.exists) return <span className="brain-file-missing">Not on disk.</span>;
  return (
    <span className="brain-file-present">
      On disk: {status.bytes} bytes, modified {localTime(status.modifiedAt, "at an unknown time")}, SHA-256{" "}
      <code className="brain-file-sha">{status.sha256 ?? "unknown"}</code>
    </span>
  );
}

function BrainFileRow({
  entry,
  file,
  busy,
  onWrite,
}: {
  entry: ActivityRecord;
  file: WrittenFile | undefined;
  busy: boolean;
  onWrite: (entry: ActivityRecord) => void;
}) {
  return (
    <li className="brain-file" data-memory-id={entry.memoryId}>
      <p>
        <strong className="brain-file-title">{factTitle(entry.title, factKeyOf(entry.memoryId))}</strong> ({entry.kind}) — revision{" "}
        {entry.revision}
      </p>
      <div className="form-actions">
        <button type="button" aria-label={`Write brain file of ${entry.memoryId}`} disabled={busy} onClick={() => onWrite(entry)}>
          {file === undefined ? "Write brain file" : "Write again"}
        </button>
      </div>
      {file !== undefined && (
        <div className="brain-file-written">
          <p>
            <code className="brain-file-path">{file.written.path}</code> — {file.written.bytes} bytes at revision{" "}
            {file.written.revision}
            {file.written.withheld ? " — content withheld" : ""}
          </p>
          {file.written.originalPath !== null && (
            <p className="brain-file-original">
              Original: {file.written.originalPath}
              {file.written.originalVerified ? " (verified)" : " (not verified)"}
            </p>
          )}
          {file.status !== null && (
            <p className="brain-file-status">
              <StatusLine status={file.status} />
            </p>
          )}
          {file.statusError !== null && (
            <ErrorLine className="brain-file-status form-error" sentence={file.statusError} />
          )}
        </div>
      )}
    </li>
  );
}

function PathStatus() {
  const [path, setPath] = useState("");
  const [status, setStatus] = useState<BrainFileStatus | null>(null);
  const { progress, run, busy } = useGuardedRun();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    setStatus(null);
    run(() => readBrainFileStatus(path), setStatus, true);
  };
  return (
    <form id="brain-path-form" className="record-form" aria-label="Check a brain file" onSubmit={submit} noValidate>
      <TextField id="brain-path" label="Brain file path" value={path} onChange={setPath} hint="The full path of a file inside the workspace." />
      <div className="form-actions">
        <button type="submit" id="brain-path-check" disabled={busy}>
          Check file
        </button>
      </div>
      <SaveStatus id="brain-path" progress={progress} />
      {status !== null && (
        <p id="brain-path-status" className="brain-file-status">
          <StatusLine status={status} />
        </p>
      )}
    </form>
  );
}

export function BrainFiles() {
  const [snapshot, setSnapshot] = useState<ActivitySnapshot | null>(null);
  // The files written, with the account they were written for.
  const [written, setWritten] = useState<{ accountRef: string; byId: ReadonlyMap<string, WrittenFile> }>({
    accountRef: "",
    byId: new Map(),
  });
  const { progress, run, busy } = useGuardedRun();

  const refresh = useCallback(() => {
    run(readMemoryActivity, setSnapshot, true);
  }, [run]);

  useEffect(refresh, [refresh]);

  const write = (entry: ActivityRecord) => {
    if (snapshot === null) return;
    run(
      async () => withStatus(await materializeBrainFile(snapshot.accountRef, entry.memoryId)),
      (file) =>
        setWritten((current) => {
          const kept = current.accountRef === snapshot.accountRef ? current.byId : [];
          return { accountRef: snapshot.accountRef, byId: new Map(kept).set(entry.memoryId, file) };
        }),
      true,
    );
  };

  // Files written for another account are not shown once the list belongs to a new one.
  const files: ReadonlyMap<string, WrittenFile> =
    snapshot !== null && written.accountRef === snapshot.accountRef ? written.byId : new Map();

  const checkAll = () => {
    const accountRef = written.accountRef;
    const known = [...files.entries()];
    run(
      () => Promise.all(known.map(async ([id, file]) => [id, await withStatus(file.written)] as const)),
      (checked) => setWritten({ accountRef, byId: new Map(checked) }),
      true,
    );
  };

  const stale = progress.state === "failed" && progress.sentence === BRAIN_FILE_ACCOUNT_CHANGED;
  const live = snapshot === null ? [] : snapshot.records.filter((r) => !r.tombstone);

  return (
    <section aria-labelledby="brain-files-title" className="brain-files">
      <h2 id="brain-files-title">Brain files</h2>
      <div className="form-actions">
        <button type="button" id="brain-files-refresh" disabled={busy} onClick={refresh}>
          {stale ? "Refresh" : "Refresh records"}
        </button>
        {files.size > 0 && (
          <button type="button" id="brain-files-check" disabled={busy} onClick={checkAll}>
            Check written files
          </button>
        )}
      </div>
      <SaveStatus id="brain-files" progress={progress} />
      {snapshot !== null &&
        (live.length === 0 ? (
          <p className="brain-files-none">No memory records to write.</p>
        ) : (
          <ul className="brain-file-list">
            {live.map((entry) => (
              <BrainFileRow key={entry.memoryId} entry={entry} file={files.get(entry.memoryId)} busy={busy} onWrite={write} />
            ))}
          </ul>
        ))}
      <PathStatus />
    </section>
  );
}
