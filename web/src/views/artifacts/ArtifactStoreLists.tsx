import { useState } from "react";
import { resolveArtifactConflict, type ArtifactsSnapshot, type ConflictResolution } from "../../bridge/artifacts";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";

const short = (hash: string) => hash.slice(0, 12);

/**
 * The account's conflicts, open and resolved, newest first: both hashes, the
 * rule that decided, which side won and the state. An open conflict is
 * closed by keeping the stored record or applying the incoming one, either
 * way as a new revision queued for the phone.
 */
export function ArtifactConflicts({ snapshot, onChanged }: { snapshot: ArtifactsSnapshot; onChanged: () => Promise<unknown> }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const resolve = async (conflictId: string, resolution: ConflictResolution) => {
    setBusy(conflictId);
    setRefusal(null);
    try {
      await resolveArtifactConflict(conflictId, resolution);
    } catch (error) {
      setRefusal(errorSentence(error));
    } finally {
      await onChanged();
      setBusy(null);
    }
  };
  return (
    <section aria-label="Conflicts">
      <h3>Conflicts</h3>
      {refusal !== null && <ErrorLine id="artifact-conflict-refusal" className="error" sentence={refusal} />}
      {snapshot.conflicts.length === 0 ? (
        <p id="artifact-conflicts-empty">No conflicts.</p>
      ) : (
        <table className="records artifact-conflicts">
          <thead>
            <tr>
              <th scope="col">Artifact</th>
              <th scope="col">Stored</th>
              <th scope="col">Incoming</th>
              <th scope="col">Rule</th>
              <th scope="col">Winner</th>
              <th scope="col">Status</th>
              <th scope="col" />
            </tr>
          </thead>
          <tbody>
            {snapshot.conflicts.map((c) => (
              <tr key={c.conflictId} data-conflict-id={c.conflictId}>
                <td>{c.artifactId}</td>
                <td><code title={c.existingHash}>{short(c.existingHash)}</code></td>
                <td><code title={c.incomingHash}>{short(c.incomingHash)}</code> (revision {c.incomingRevision})</td>
                <td>{c.rule}</td>
                <td className="conflict-winner">{c.winnerHash === c.incomingHash ? "incoming" : "stored"}</td>
                <td className="conflict-status">{c.status === "open" ? "open" : `resolved: ${c.resolution ?? ""}`}</td>
                <td>
                  {c.status === "open" && (
                    <>
                      <button type="button" disabled={busy !== null} onClick={() => void resolve(c.conflictId, "keepCurrent")}>
                        Keep current
                      </button>
                      <button
                        type="button"
                        disabled={busy !== null}
                        onClick={() => void resolve(c.conflictId, "applyIncomingAsNewRevision")}
                      >
                        Apply incoming
                      </button>
                    </>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

/** The account's blobs, most recently changed first. */
export function ArtifactBlobs({ snapshot }: { snapshot: ArtifactsSnapshot }) {
  return (
    <section aria-label="Blobs">
      <h3>Blobs</h3>
      {snapshot.blobs.length === 0 ? (
        <p id="artifact-blobs-empty">No blobs.</p>
      ) : (
        <table className="records artifact-blobs">
          <thead>
            <tr>
              <th scope="col">Blob</th>
              <th scope="col">Status</th>
              <th scope="col">Size</th>
              <th scope="col">Chunks</th>
            </tr>
          </thead>
          <tbody>
            {snapshot.blobs.map((b) => (
              <tr key={b.blobId} data-blob-id={b.blobId}>
                <td><code title={b.sha256}>{b.blobId}</code></td>
                <td className="blob-status">{b.status}</td>
                <td className="blob-size">{b.byteLength} bytes</td>
                <td className="blob-chunks">{b.chunkCount}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

/** The artifact events queued for the paired phone, newest first. */
export function ArtifactOutbox({ snapshot }: { snapshot: ArtifactsSnapshot }) {
  return (
    <section aria-label="Outbox">
      <h3>Outbox</h3>
      {snapshot.outbox.length === 0 ? (
        <p id="artifact-outbox-empty">Nothing queued for the phone.</p>
      ) : (
        <table className="records artifact-outbox">
          <thead>
            <tr>
              <th scope="col">Artifact</th>
              <th scope="col">Revision</th>
              <th scope="col">Event</th>
              <th scope="col">Status</th>
            </tr>
          </thead>
          <tbody>
            {snapshot.outbox.map((r) => (
              <tr key={r.receiptId} data-receipt-id={r.receiptId}>
                <td>{r.artifactId}</td>
                <td>{r.revision}</td>
                <td>{r.eventType}</td>
                <td>{r.status === "delivered" ? "Delivered" : "Queued for phone"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
