import { afterEach, describe, expect, it, vi } from "vitest";
import { contentHashOf, sha256Hex } from "./artifactHash";
import { IMPORT_CHUNK_BYTES, importFile, manifestOf, type ImportProgress } from "./fileImport";

afterEach(() => {
  delete (globalThis as { talix?: unknown }).talix;
});

const SCOPE = { accountRef: "account.7", authorityRevision: 3, blobId: "", artifactId: "report" };

// A store stand-in that keeps the chunks it was sent and answers as the
// core does; `held` are the chunk indexes it already has at the start.
function storeHolding(chunks: number, held: number[], existing: unknown = null) {
  const have = new Set(held);
  const put: number[] = [];
  const state = () => ({
    blobId: SCOPE.blobId,
    missingChunkIndexes: [...Array(chunks).keys()].filter((i) => !have.has(i)),
    complete: have.size === chunks,
  });
  const invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
    switch (name) {
      case "begin_artifact_file_import":
        return { scope: { ...SCOPE, blobId: (args.manifest as { blobId: string }).blobId }, resume: state(), existingRecord: existing };
      case "put_artifact_file_import_chunk":
        put.push(args.index as number);
        have.add(args.index as number);
        return state();
      case "finalize_artifact_file_import":
        return { verified: true };
      case "commit_artifact_file_import": {
        const request = args.request as { record: Record<string, unknown> };
        return { write: { applied: true, idempotent: false, conflictId: null, record: request.record }, sync: null };
      }
      default:
        throw `unexpected ${name}`;
    }
  });
  (globalThis as { talix?: unknown }).talix = { invoke, listen: () => () => {} };
  return { invoke, put };
}

function fileOf(size: number) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + 7) & 0xff;
  return { name: "report.bin", type: "application/octet-stream", bytes };
}

describe("file import", () => {
  it("hashes the file and its 1 MiB chunks into a manifest whose blob id follows from it", async () => {
    const file = fileOf(IMPORT_CHUNK_BYTES * 2 + 5);
    const manifest = await manifestOf(file);
    expect(manifest.chunkHashes).toHaveLength(3);
    expect(manifest.chunkHashes[2]).toBe(await sha256Hex(file.bytes.subarray(IMPORT_CHUNK_BYTES * 2)));
    expect(manifest.sha256).toBe(await sha256Hex(file.bytes));
    expect((await manifestOf(file)).blobId).toBe(manifest.blobId);
    expect(manifest.blobId).toMatch(/^import\.[0-9a-f]{48}$/);
  });

  it("uploads only what the store lacks, reports progress from it, and commits a record it can verify", async () => {
    const file = fileOf(IMPORT_CHUNK_BYTES * 2 + 5);
    const existing = { artifactId: "report", revision: 4, createdAt: "2026-01-01T00:00:00.000Z" };
    const { invoke, put } = storeHolding(3, [0], existing);
    const progress: ImportProgress[] = [];
    const done = await importFile(file, "report", "Report", (p) => progress.push(p));

    expect(put).toEqual([1, 2]);
    expect(progress.map((p) => p.stored)).toEqual([1, 2, 3]);
    const chunk = invoke.mock.calls.find(([n, a]) => n === "put_artifact_file_import_chunk" && a.index === 2)!;
    expect(chunk[1].bytes).toEqual(Array.from(file.bytes.subarray(IMPORT_CHUNK_BYTES * 2)));

    const commit = invoke.mock.calls.find(([n]) => n === "commit_artifact_file_import")![1] as {
      scope: unknown;
      request: { record: Record<string, unknown>; expectedRevision: number | null };
    };
    const record = commit.request.record;
    expect(commit.request.expectedRevision).toBe(4);
    expect(record.revision).toBe(5);
    expect(record.createdAt).toBe("2026-01-01T00:00:00.000Z");
    expect(record.blobId).toBe((commit.scope as { blobId: string }).blobId);
    expect(record.contentHash).toBe(await contentHashOf(record as never));
    expect(done).toEqual({ artifactId: "report", blobId: record.blobId, revision: 5, applied: true });
  });

  it("never finalises or commits while the store still lacks a chunk", async () => {
    const file = fileOf(10);
    const { invoke } = storeHolding(1, []);
    invoke.mockImplementationOnce(async () => ({
      scope: SCOPE,
      resume: { blobId: "", missingChunkIndexes: [], complete: false },
      existingRecord: null,
    }));
    await expect(importFile(file, "report", "Report", () => {})).rejects.toThrow(/import it again to resume/);
    expect(invoke.mock.calls.map(([n]) => n)).toEqual(["begin_artifact_file_import"]);
  });
});
