// Importing a local file into the artifact store from the page: the file is
// hashed whole and in 1 MiB chunks, announced, its missing chunks uploaded,
// the blob finalised, and a "file" record naming the blob committed with the
// content hash the core checks. An interrupted import resumes by beginning
// again: the same file gives the same manifest, and the store answers with
// the chunks it still lacks.
import { contentHashOf, sha256Hex, type ArtifactContent } from "./artifactHash";
import { flag, integer, listOf, optionalText, record, text, type Fields } from "./shape";
import { invoke } from "./talix";

export const IMPORT_CHUNK_BYTES = 1024 * 1024;

export interface LocalFile {
  readonly name: string;
  readonly type: string;
  readonly bytes: Uint8Array;
}

export interface ImportProgress {
  readonly stored: number; // chunks the store holds
  readonly total: number;
}

interface ResumeState {
  readonly missing: readonly number[];
  readonly complete: boolean;
}

function resumeOf(value: unknown, where: string): ResumeState {
  const o = record(value, where);
  const missing = listOf(o["missingChunkIndexes"], `${where}.missingChunkIndexes`, (v, w) => {
    if (typeof v !== "number" || !Number.isInteger(v) || v < 0) throw new Error(`${w}: not a chunk index`);
    return v;
  });
  return { missing, complete: flag(o, "complete", where) };
}

export interface BlobManifest {
  readonly blobId: string;
  readonly sha256: string;
  readonly byteLength: number;
  readonly chunkSize: number;
  readonly chunkHashes: readonly string[];
  readonly fileName: string | null;
  readonly mediaType: string | null;
}

/** The manifest of a file; its blob id depends only on what the manifest says. */
export async function manifestOf(file: LocalFile, chunkSize = IMPORT_CHUNK_BYTES): Promise<BlobManifest> {
  const chunkHashes: string[] = [];
  for (let offset = 0; offset < file.bytes.length; offset += chunkSize)
    chunkHashes.push(await sha256Hex(file.bytes.subarray(offset, offset + chunkSize)));
  const sha256 = await sha256Hex(file.bytes);
  const mediaType = file.type === "" ? null : file.type;
  const identity = await sha256Hex(`${file.name}\u0000${mediaType ?? ""}\u0000${sha256}\u0000${chunkSize}`);
  return {
    blobId: `import.${identity.slice(0, 48)}`,
    sha256,
    byteLength: file.bytes.length,
    chunkSize,
    chunkHashes,
    fileName: file.name,
    mediaType,
  };
}

export interface ImportedFile {
  readonly artifactId: string;
  readonly blobId: string;
  readonly revision: number;
  readonly applied: boolean;
}

/** Imports `file` as the artifact `artifactId` titled `title`. */
export async function importFile(
  file: LocalFile,
  artifactId: string,
  title: string,
  onProgress: (progress: ImportProgress) => void,
): Promise<ImportedFile> {
  const manifest = await manifestOf(file);
  const total = manifest.chunkHashes.length;
  const begun = record(await invoke("begin_artifact_file_import", { manifest, artifactId }), "begin_artifact_file_import");
  const scope = record(begun["scope"], "begin_artifact_file_import.scope");
  let resume = resumeOf(begun["resume"], "begin_artifact_file_import.resume");
  onProgress({ stored: total - resume.missing.length, total });
  for (const index of [...resume.missing]) {
    const offset = index * manifest.chunkSize;
    const bytes = Array.from(file.bytes.subarray(offset, offset + manifest.chunkSize));
    resume = resumeOf(
      await invoke("put_artifact_file_import_chunk", { scope, index, bytes }),
      "put_artifact_file_import_chunk",
    );
    onProgress({ stored: total - resume.missing.length, total });
  }
  if (!resume.complete) throw new Error("the store still lacks chunks of the file; import it again to resume");
  await invoke("finalize_artifact_file_import", { scope });

  const existing = begun["existingRecord"] === null ? null : record(begun["existingRecord"], "existingRecord");
  const now = new Date().toISOString();
  const content: ArtifactContent = {
    kind: "file",
    title,
    projectId: null,
    tags: [],
    documentType: null,
    blocks: [],
    provenance: {
      sourceKind: "desktop-file-import",
      sourceId: null,
      sourceMessageIds: [],
      metadata: { fileName: file.name, mediaType: manifest.mediaType, byteLength: file.bytes.length },
    },
    authoringAgentId: null,
    localPath: null,
    blobId: manifest.blobId,
    tombstone: false,
  };
  const expected = existing === null ? null : integer(existing, "revision", "existingRecord");
  const committedRecord = {
    artifactId: text(scope, "artifactId", "scope"),
    ownerAccountRef: null,
    ...content,
    contentHash: await contentHashOf(content),
    revision: expected === null ? 1 : expected + 1,
    conflictState: "clean",
    createdAt: existing === null ? now : text(existing, "createdAt", "existingRecord"),
    updatedAt: now,
  };
  const outcome = record(
    await invoke("commit_artifact_file_import", {
      scope,
      request: { record: committedRecord, expectedRevision: expected, expectedContentHash: null },
    }),
    "commit_artifact_file_import",
  );
  const write: Fields = record(outcome["write"], "commit_artifact_file_import.write");
  const stored = record(write["record"], "commit_artifact_file_import.write.record");
  return {
    artifactId: text(stored, "artifactId", "record"),
    blobId: optionalText(stored, "blobId", "record") ?? manifest.blobId,
    revision: integer(stored, "revision", "record"),
    applied: flag(write, "applied", "write"),
  };
}
