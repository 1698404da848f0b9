// The artifact store as the Artifacts area reads it: the account's records,
// conflicts, blobs and the receipts of the artifact events queued for the
// paired phone; the tombstone and the conflict resolution that queue one;
// and the files of the account's files area. Each answer is checked for the
// fields the view reads.
import { integer, list, listOf, optionalText, record, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

export interface ArtifactRecordSummary {
  readonly artifactId: string;
  readonly kind: string;
  readonly title: string;
  readonly revision: number;
  readonly tombstone: boolean;
  readonly contentHash: string;
  readonly projectId: string | null;
  readonly tags: readonly string[];
  readonly conflictState: string;
  readonly blobId: string | null;
}

export interface ArtifactConflictSummary {
  readonly conflictId: string;
  readonly artifactId: string;
  readonly incomingRevision: number;
  readonly existingHash: string;
  readonly incomingHash: string;
  readonly winnerHash: string;
  readonly rule: string;
  readonly createdAt: string;
  readonly status: string;
  readonly resolution: string | null;
}

export interface ArtifactBlobSummary {
  readonly blobId: string;
  readonly sha256: string;
  readonly byteLength: number;
  readonly chunkCount: number;
  readonly status: string;
  readonly updatedAt: string;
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
  readonly conflicts: readonly ArtifactConflictSummary[];
  readonly blobs: readonly ArtifactBlobSummary[];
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
    projectId: optionalText(o, "projectId", where),
    tags: listOf(o["tags"], `${where}.tags`, textItem),
    conflictState: text(o, "conflictState", where),
    blobId: optionalText(o, "blobId", where),
  };
}

function conflictSummary(value: unknown, where: string): ArtifactConflictSummary {
  const o = record(value, where);
  return {
    conflictId: text(o, "conflictId", where),
    artifactId: text(o, "artifactId", where),
    incomingRevision: integer(o, "incomingRevision", where),
    existingHash: text(o, "existingHash", where),
    incomingHash: text(o, "incomingHash", where),
    winnerHash: text(o, "winnerHash", where),
    rule: text(o, "rule", where),
    createdAt: text(o, "createdAt", where),
    status: text(o, "status", where),
    resolution: optionalText(o, "resolution", where),
  };
}

function blobSummary(value: unknown, where: string): ArtifactBlobSummary {
  const o = record(value, where);
  return {
    blobId: text(o, "blobId", where),
    sha256: text(o, "sha256", where),
    byteLength: integer(o, "byteLength", where),
    chunkCount: integer(o, "chunkCount", where),
    status: text(o, "status", where),
    updatedAt: text(o, "updatedAt", where),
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
  return {
    records: list(o, "records", command, recordSummary),
    conflicts: list(o, "conflicts", command, conflictSummary),
    blobs: list(o, "blobs", command, blobSummary),
    outbox: list(o, "outbox", command, receipt),
  };
}

export async function readArtifactSnapshot(): Promise<ArtifactsSnapshot> {
  return parseArtifactsSnapshot(await invoke("read_artifact_snapshot"), "read_artifact_snapshot");
}

/**
 * One page of records, newest first, with the conflicts, blobs and receipts
 * of those records; `nextCursor` reads the page after it while `hasMore`.
 */
export interface ArtifactsPage extends ArtifactsSnapshot {
  readonly hasMore: boolean;
  readonly nextCursor: string | null;
}

export function parseArtifactsPage(value: unknown, command: string): ArtifactsPage {
  const o = record(value, command);
  const hasMore = o["hasMore"];
  if (typeof hasMore !== "boolean") throw new Error(`${command}: hasMore is not a boolean`);
  const nextCursor = optionalText(o, "nextCursor", command);
  if (hasMore && nextCursor === null) throw new Error(`${command}: more records follow but no position was given`);
  return { ...parseArtifactsSnapshot(value, command), hasMore, nextCursor };
}

/** The first page (no cursor), or the page after the one `cursor` ended. */
export async function readArtifactPage(cursor: string | null): Promise<ArtifactsPage> {
  const command = "read_artifact_snapshot_page";
  return parseArtifactsPage(await invoke(command, cursor === null ? {} : { cursor }), command);
}

function mergedBy<T>(shown: readonly T[], more: readonly T[], key: (item: T) => string): T[] {
  const at = new Map<string, number>();
  const merged = [...shown];
  merged.forEach((item, index) => at.set(key(item), index));
  for (const item of more) {
    const index = at.get(key(item));
    if (index === undefined) {
      at.set(key(item), merged.length);
      merged.push(item);
    } else {
      merged[index] = item;
    }
  }
  return merged;
}

const newestFirst = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);

/**
 * What is shown with a further page added: each record, conflict, blob and
 * receipt once (a later read of one replaces the earlier in its place), the
 * conflicts newest first and the blobs most recently changed first, as the
 * store lists them.
 */
export function withPage(shown: ArtifactsSnapshot, page: ArtifactsSnapshot): ArtifactsSnapshot {
  const conflicts = mergedBy(shown.conflicts, page.conflicts, (c) => c.conflictId).sort(
    (a, b) => newestFirst(a.createdAt, b.createdAt) || (a.conflictId < b.conflictId ? -1 : a.conflictId > b.conflictId ? 1 : 0),
  );
  const blobs = mergedBy(shown.blobs, page.blobs, (b) => b.blobId).sort(
    (a, b) => newestFirst(a.updatedAt, b.updatedAt) || (a.blobId < b.blobId ? -1 : a.blobId > b.blobId ? 1 : 0),
  );
  return {
    records: mergedBy(shown.records, page.records, (r) => r.artifactId),
    conflicts,
    blobs,
    outbox: mergedBy(shown.outbox, page.outbox, (r) => r.receiptId),
  };
}

export const NO_ARTIFACTS: ArtifactsSnapshot = { records: [], conflicts: [], blobs: [], outbox: [] };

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

export type ConflictResolution = "keepCurrent" | "applyIncomingAsNewRevision";

/** Closes the conflict with a new revision and queues it for the phone. */
export async function resolveArtifactConflict(conflictId: string, resolution: ConflictResolution): Promise<void> {
  await invoke("resolve_artifact_conflict", { input: { conflictId, resolution } });
}

export interface WorkspaceFile {
  readonly relativePath: string;
  readonly bytes: Uint8Array;
  readonly contentHash: string;
}

function byteArray(value: unknown, where: string): Uint8Array {
  if (!Array.isArray(value) || !value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255))
    throw new Error(`${where}: bytes is not an array of bytes`);
  return Uint8Array.from(value as number[]);
}

/** A file of the account's files area, with the hash a save must expect. */
export async function readWorkspaceFile(relativePath: string): Promise<WorkspaceFile> {
  const command = "read_artifact_workspace_file";
  const o = record(await invoke(command, { relativePath }), command);
  return {
    relativePath: text(o, "relativePath", command),
    bytes: byteArray(o["bytes"], command),
    contentHash: text(o, "contentHash", command),
  };
}

/** Saves only over the content last read (`expectedHash`); the new hash. */
export async function writeWorkspaceFile(relativePath: string, bytes: Uint8Array, expectedHash: string | null): Promise<string> {
  const answer = await invoke("write_artifact_workspace_file", { relativePath, bytes: Array.from(bytes), expectedHash });
  if (typeof answer !== "string") throw new Error("write_artifact_workspace_file: the answer is not a hash");
  return answer;
}

