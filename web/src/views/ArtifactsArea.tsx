import { useCallback, useEffect, useState } from "react";
import {
  readArtifactSnapshot,
  receiptOf,
  syncLine,
  tombstoneArtifact,
  type ArtifactRecordSummary,
  type ArtifactsSnapshot,
} from "../bridge/artifacts";
import { errorSentence } from "../bridge/talix";
import { ArtifactFilesEditor } from "./artifacts/ArtifactFilesEditor";
import { ArtifactImport } from "./artifacts/ArtifactImport";
import { ArtifactBlobs, ArtifactConflicts, ArtifactOutbox } from "./artifacts/ArtifactStoreLists";
import { ErrorLine } from "./errorLine";

type Load = { state: "reading" } | { state: "read"; value: ArtifactsSnapshot } | { state: "failed"; sentence: string };

// A change the store kept whose event could not be queued: the command's
// sentence, kept for the revision it saved.
interface NotSynced {
  readonly artifactId: string;
  readonly revision: number;
  readonly sentence: string;
}

function SyncCell({ snapshot, record, notSynced }: { snapshot: ArtifactsSnapshot; record: ArtifactRecordSummary; notSynced: readonly NotSynced[] }) {
  const receipt = receiptOf(snapshot, record);
  if (receipt !== null) return <span className="artifact-sync">{syncLine(receipt)}</span>;
  const failed = notSynced.find((n) => n.artifactId === record.artifactId && n.revision === record.revision);
  if (failed !== undefined) return <span className="artifact-sync artifact-not-synced">Saved, not synced: {failed.sentence}</span>;
  return <span className="artifact-sync">Not queued for the phone</span>;
}

/**
 * The signed-in account's artifact store: the records by project and title
 * with the sync receipt of each one's current revision (removed ones greyed,
 * conflicted ones badged), the conflicts with their resolution, the blobs,
 * the phone outbox, the file import and the files editor. Removing a record
 * tombstones it and queues the event; a tombstone the store kept whose
 * event could not be queued says so.
 */
export function ArtifactsArea() {
  const [load, setLoad] = useState<Load>({ state: "reading" });
  const [busy, setBusy] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [notSynced, setNotSynced] = useState<readonly NotSynced[]>([]);

  const refresh = useCallback(async () => {
    try {
      const value = await readArtifactSnapshot();
      setLoad({ state: "read", value });
      return value;
    } catch (error) {
      setLoad({ state: "failed", sentence: errorSentence(error) });
      return null;
    }
  }, []);
  useEffect(() => void refresh(), [refresh]);

  const remove = async (r: ArtifactRecordSummary) => {
    setBusy(r.artifactId);
    setRefusal(null);
    try {
      await tombstoneArtifact(r.artifactId, r.revision);
      await refresh();
    } catch (error) {
      const sentence = errorSentence(error);
      const after = await refresh();
      const saved = after?.records.find((x) => x.artifactId === r.artifactId && x.revision === r.revision + 1 && x.tombstone);
      if (saved !== undefined) setNotSynced((list) => [...list, { artifactId: r.artifactId, revision: saved.revision, sentence }]);
      else setRefusal(sentence);
    } finally {
      setBusy(null);
    }
  };

  return (
    <section className="artifacts-area" aria-label="Artifacts">
      <h2>Artifacts</h2>
      {load.state === "reading" && <p>Reading artifacts…</p>}
      {load.state === "failed" && <ErrorLine className="error" sentence={load.sentence} />}
      {refusal !== null && <ErrorLine id="artifact-refusal" className="error" sentence={refusal} />}
      {load.state === "read" &&
        (load.value.records.length === 0 ? (
          <p id="artifacts-empty">No artifacts yet.</p>
        ) : (
          <table className="records artifact-list">
            <thead>
              <tr>
                <th scope="col">Project</th>
                <th scope="col">Title</th>
                <th scope="col">Kind</th>
                <th scope="col">Tags</th>
                <th scope="col">Revision</th>
                <th scope="col">Phone sync</th>
                <th scope="col" />
              </tr>
            </thead>
            <tbody>
              {load.value.records.map((r) => (
                <tr key={r.artifactId} data-artifact-id={r.artifactId} className={r.tombstone ? "artifact-tombstone" : undefined}>
                  <td className="artifact-project">{r.projectId ?? "—"}</td>
                  <td className="artifact-title">
                    {r.tombstone ? `${r.title} (removed)` : r.title}
                    {r.conflictState === "conflicted" && <> <span className="badge artifact-conflicted">conflicted</span></>}
                  </td>
                  <td>{r.kind}</td>
                  <td className="artifact-tags">{r.tags.join(", ")}</td>
                  <td>{r.revision}</td>
                  <td>
                    <SyncCell snapshot={load.value} record={r} notSynced={notSynced} />
                  </td>
                  <td>
                    {!r.tombstone && (
                      <button type="button" disabled={busy !== null} onClick={() => void remove(r)}>
                        {busy === r.artifactId ? "Removing…" : "Remove"}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ))}
      {load.state === "read" && (
        <>
          <ArtifactConflicts snapshot={load.value} onChanged={refresh} />
          <ArtifactBlobs snapshot={load.value} />
          <ArtifactOutbox snapshot={load.value} />
        </>
      )}
      <ArtifactImport onImported={refresh} />
      <ArtifactFilesEditor />
    </section>
  );
}
