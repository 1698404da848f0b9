// The artifact store as the Artifacts area reads it: the account's records
// and the receipts of the artifact events queued for the paired phone, and
// the tombstone that queues one. Each answer is checked for the fields the
// view reads.
import { integer, list, optionalText, record, text, type Fields } from "./shape";
import { invoke } from "./talix";

export interface ArtifactRecordSummary {
  readonly artifactId: string;
  readonly kind: string;
  readonly title: string;
  readonly revision: number;
  readonly tombstone: boolean;
  readonly contentHash: string;
}

export interface ArtifactSyncReceipt {
  readonly receiptId: string;
  readonly eventId: string;
  readonly artifactId: string;
  readonly revision: number;
  readonly status: string;
  readonly eventType: string;
  readonly syncReceiptId: string | null;
}

export interface ArtifactsSnapshot {
  readonly records: readonly ArtifactRecordSummary[];
  readonly outbox: readonly ArtifactSyncReceipt[];
}

function recordSummary(value: unknown, where: string): ArtifactRecordSummary {
  const o: Fields = record(value, where);
  const tombstone = o["tombstone"];
  if (typeof tombstone !== "boolean") throw new Error(`${where}: tombstone is not a boolean`);
  return {
    artifactId: text(o, "artifactId", where),
    kind: text(o, "kind", where),
    title: text(o, "title", where),
    revision: integer(o, "revision", where),
    tombstone,
    contentHash: text(o, "contentHash", where),
  };
}

function receipt(value: unknown, where: string): ArtifactSyncReceipt {
  const o = record(value, where);
  return {
    receiptId: text(o, "receiptId", where),
    eventId: text(o, "eventId", where),
    artifactId: text(o, "artifactId", where),
    revision: integer(o, "revision", where),
    status: text(o, "status", where),
    eventType: text(o, "eventType", where),
    syncReceiptId: optionalText(o, "syncReceiptId", where),
  };
}

export function parseArtifactsSnapshot(value: unknown, command: string): ArtifactsSnapshot {
  const o = record(value, command);
  return { records: list(o, "records", command, recordSummary), outbox: list(o, "outbox", command, receipt) };
}

export async function readArtifactSnapshot(): Promise<ArtifactsSnapshot> {
  return parseArtifactsSnapshot(await invoke("read_artifact_snapshot"), "read_artifact_snapshot");
}

/** Tombstones the record at the revision shown and queues the event. */
export async function tombstoneArtifact(artifactId: string, expectedRevision: number): Promise<void> {
  await invoke("tombstone_artifact_and_queue", { artifactId, expectedRevision });
}

/** The newest receipt of the record's current revision, when one was queued. */
export function receiptOf(snapshot: ArtifactsSnapshot, r: ArtifactRecordSummary): ArtifactSyncReceipt | null {
  return snapshot.outbox.find((x) => x.artifactId === r.artifactId && x.revision === r.revision) ?? null;
}

/** The sync line of a receipt: "Queued for phone" or "Delivered", and the event type. */
export function syncLine(receipt: ArtifactSyncReceipt): string {
  const state = receipt.status === "delivered" ? "Delivered" : "Queued for phone";
  return `${state} · ${receipt.eventType}`;
}
