import { useCallback, useEffect, useRef, useState } from "react";
import {
  NO_ARTIFACTS,
  readArtifactPage,
  receiptOf,
  syncLine,
  tombstoneArtifact,
  withPage,
  type ArtifactRecordSummary,
  type ArtifactsSnapshot,
} from "../bridge/artifacts";
import { errorSentence } from "../bridge/talix";
import { ArtifactFilesEditor } from "./artifacts/ArtifactFilesEditor";
import { ArtifactImport } from "./artifacts/ArtifactImport";
import { ArtifactBlobs, ArtifactConflicts, ArtifactOutbox } from "./artifacts/ArtifactStoreLists";
import { ErrorLine } from "./errorLine";

// The pages read so far, merged, and where the next one starts.
interface Shown {
  readonly snapshot: ArtifactsSnapshot;
  readonly nextCursor: string | null;
}

type Load = { state: "reading" } | { state: "read"; value: Shown } | { state: "failed"; sentence: string };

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
 * the phone outbox, the file import and the files editor. Records come a
 * page at a time, newest first, with "Show more" for the next page; after a
 * change the pages are read again from the start, as far as was shown.
 * Removing a record tombstones it and queues the event; a tombstone the
 * store kept whose event could not be queued says so.
 */
export function ArtifactsArea() {
  const [load, setLoad] = useState<Load>({ state: "reading" });
  const [busy, setBusy] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [notSynced, setNotSynced] = useState<readonly NotSynced[]>([]);

  const [more, setMore] = useState<{ readonly busy: boolean; readonly sentence: string | null }>({ busy: false, sentence: null });
  // How many records are shown, so a refresh reads as far again.
  const shownRecords = useRef(0);

  const refresh = useCallback(async () => {
    try {
      let page = await readArtifactPage(null);
      let value = withPage(NO_ARTIFACTS, page);
      while (page.hasMore && value.records.length < shownRecords.current) {
        page = await readArtifactPage(page.nextCursor);
        value = withPage(value, page);
      }
      shownRecords.current = value.records.length;
      setMore({ busy: false, sentence: null });
      setLoad({ state: "read", value: { snapshot: value, nextCursor: page.hasMore ? page.nextCursor : null } });
      return value;
    } catch (error) {
      setLoad({ state: "failed", sentence: errorSentence(error) });
      return null;
    }
  }, []);
  useEffect(() => void refresh(), [refresh]);

  const showMore = async (shown: Shown) => {
    if (shown.nextCursor === null) return;
    setMore({ busy: true, sentence: null });
    try {
      const page = await readArtifactPage(shown.nextCursor);
      const snapshot = withPage(shown.snapshot, page);
      shownRecords.current = snapshot.records.length;
      setLoad({ state: "read", value: { snapshot, nextCursor: page.hasMore ? page.nextCursor : null } });
      setMore({ busy: false, sentence: null });
    } catch (error) {
      setMore({ busy: false, sentence: errorSentence(error) });
    }
  };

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
        (load.value.snapshot.records.length === 0 ? (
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
              {load.value.snapshot.records.map((r) => (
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
                    <SyncCell snapshot={load.value.snapshot} record={r} notSynced={notSynced} />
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
      {load.state === "read" && load.value.nextCursor !== null && (
        <p className="artifacts-more">
          <button type="button" id="artifacts-more" disabled={more.busy} onClick={() => void showMore(load.value)}>
            {more.busy ? "Reading more…" : "Show more artifacts"}
          </button>
        </p>
      )}
      {more.sentence !== null && (
        <div className="artifacts-more">
          <ErrorLine id="artifacts-more-error" className="error" sentence={more.sentence} />
          <button type="button" onClick={() => void refresh()}>
            Read the list again
          </button>
        </div>
      )}
      {load.state === "read" && (
        <>
          <ArtifactConflicts snapshot={load.value.snapshot} onChanged={refresh} />
          <ArtifactBlobs snapshot={load.value.snapshot} />
          <ArtifactOutbox snapshot={load.value.snapshot} />
        </>
      )}
      <ArtifactImport onImported={refresh} />
      <ArtifactFilesEditor />
    </section>
  );
}
