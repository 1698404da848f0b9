// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const HASH = "a".repeat(64);

function recordOf(id: string, title: string, revision: number, tombstone = false) {
  return {
    artifactId: id,
    ownerAccountRef: "account.7",
    kind: "document",
    title,
    projectId: null,
    tags: [],
    documentType: null,
    blocks: [],
    provenance: { sourceKind: "desktop", sourceId: null, sourceMessageIds: [], metadata: null },
    authoringAgentId: null,
    localPath: null,
    blobId: null,
    contentHash: HASH,
    revision,
    tombstone,
    conflictState: "clean",
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
  };
}

function receiptOf(id: string, revision: number, status: string, eventType: string) {
  return {
    receiptId: `receipt.artifact.outbox.${id}.${revision}`,
    eventId: `event.talix.artifact.${revision}`,
    artifactId: id,
    revision,
    status,
    eventType,
    dispatchDependency: "Waiting for an authenticated Ondova pull and matching signed acknowledgement",
    syncReceiptId: status === "delivered" ? "ack.1" : null,
    updatedAt: "2026-01-01T00:00:00Z",
    ownerAccountRef: "account.7",
  };
}

function snapshot(records: unknown[], outbox: unknown[]) {
  return { records, conflicts: [], blobs: [], outbox, hasMore: false, nextCursor: null };
}

type Stored = ReturnType<typeof recordOf>;

// The core's paged read over a list kept newest first: pages of `size`,
// each position the index after the page's last record.
function pagedCore(list: () => Stored[], size: number, receipts: () => ReturnType<typeof receiptOf>[] = () => []) {
  return async (args: Record<string, unknown>) => {
    const cursor = args["cursor"];
    const start = cursor === undefined ? 0 : Number(String(cursor).replace("after.", ""));
    const records = list().slice(start, start + size);
    const ids = new Set(records.map((r) => r.artifactId));
    const hasMore = start + size < list().length;
    return {
      records,
      conflicts: [],
      blobs: [],
      outbox: receipts().filter((r) => ids.has(r.artifactId)),
      hasMore,
      nextCursor: hasMore ? `after.${start + size}` : null,
    };
  };
}

describe("artifacts area", () => {
  it("shows each record's receipt of its current revision", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async () =>
        snapshot(
          [recordOf("a.one", "Notes", 1), recordOf("a.two", "Plan", 2), recordOf("a.three", "Draft", 3)],
          [
            receiptOf("a.one", 1, "delivered", "edoc.upserted"),
            receiptOf("a.two", 2, "queued", "edoc.upserted"),
            receiptOf("a.three", 2, "delivered", "edoc.upserted"),
          ],
        ),
    });
    const container = await renderArea("Artifacts");
    expect(texts(container, ".artifact-list .artifact-sync")).toEqual([
      "Delivered · edoc.upserted",
      "Queued for phone · edoc.upserted",
      "Not queued for the phone",
    ]);
  });

  it("says a removal the store kept but could not queue is saved, not synced, with the sentence", async () => {
    const sentence = "Continuity payload exceeds the bounded payload size";
    let removed = false;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async () =>
        removed
          ? snapshot([recordOf("a.big", "Big", 2, true)], [receiptOf("a.big", 1, "queued", "edoc.upserted")])
          : snapshot([recordOf("a.big", "Big", 1)], [receiptOf("a.big", 1, "queued", "edoc.upserted")]),
      tombstone_artifact_and_queue: async () => {
        removed = true;
        throw sentence;
      },
    });
    const container = await renderArea("Artifacts");
    await click(button(container, "Remove"));
    expect(callsOf(invoke, "tombstone_artifact_and_queue")).toEqual([{ artifactId: "a.big", expectedRevision: 1 }]);
    expect(text(container, ".artifact-not-synced")).toBe(`Saved, not synced: ${sentence}`);
    expect(text(container, "#artifact-refusal")).toBeNull();
  });

  it("shows a refusal the store gave as a plain error", async () => {
    const sentence = "artifact does not exist at the expected revision";
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async () => snapshot([recordOf("a.one", "Notes", 1)], []),
      tombstone_artifact_and_queue: async () => {
        throw sentence;
      },
    });
    const container = await renderArea("Artifacts");
    await click(button(container, "Remove"));
    expect(text(container, "#artifact-refusal")).toBe(sentence);
    expect(text(container, ".artifact-not-synced")).toBeNull();
  });

  // Regression: with the phone data's key gone from the keyring the area
  // showed "continuity_crypto.key_missing: …" as its only content.
  it("says in words why it cannot read the artifacts, the core's sentence under Details", async () => {
    const sentence =
      "continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry before repair";
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async () => {
        throw sentence;
      },
    });
    const container = await renderArea("Artifacts");
    expect(texts(container, ".error .error-plain")).toEqual([
      "This needs the data synced with the phone, which is locked: TALIX OS could not load its data key from the OS keyring. Unlock the keyring, or restore its TALIX OS continuity entry, then restart TALIX OS.",
    ]);
    expect(texts(container, ".error details summary")).toEqual(["Details"]);
    expect(texts(container, ".error .error-original")).toEqual([sentence]);
  });

  it("badges conflicted records, greys removed ones and resolves an open conflict as asked", async () => {
    let resolved = false;
    const conflicted = { ...recordOf("a.c", "Clash", 3), conflictState: "conflicted" };
    const conflict = {
      conflictId: "conflict.artifact.92f07aaa38e364ade46e8229",
      artifactId: "a.c",
      incomingRevision: 3,
      existingHash: "a".repeat(64),
      incomingHash: "b".repeat(64),
      winnerHash: "a".repeat(64),
      rule: "optimistic-check-failed",
      createdAt: "2026-01-01T00:00:00.000Z",
      status: "open",
      resolution: null,
      resolvedAt: null,
      incomingRecord: null,
      ownerAccountRef: "account.7",
    };
    const blob = { blobId: "import.1", sha256: HASH, byteLength: 5242880, chunkCount: 5, status: "complete", transport: "local-content-addressed", updatedAt: "2026-01-01T00:00:00.000Z", ownerAccountRef: "account.7" };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async () => ({
        records: [resolved ? { ...conflicted, revision: 4, conflictState: "clean" } : conflicted, recordOf("a.gone", "Gone", 2, true)],
        conflicts: [resolved ? { ...conflict, status: "resolved", resolution: "apply-incoming-as-new-revision" } : conflict],
        blobs: [blob],
        outbox: [],
        hasMore: false,
        nextCursor: null,
      }),
      resolve_artifact_conflict: async () => {
        resolved = true;
        return {};
      },
    });
    const container = await renderArea("Artifacts");
    expect(texts(container, ".artifact-conflicted")).toEqual(["conflicted"]);
    expect(texts(container, "tr.artifact-tombstone .artifact-title")).toEqual(["Gone (removed)"]);
    expect(texts(container, ".conflict-winner")).toEqual(["stored"]);
    expect(texts(container, ".artifact-blobs .blob-size")).toEqual(["5242880 bytes"]);
    await click(button(container, "Apply incoming"));
    expect(callsOf(invoke, "resolve_artifact_conflict")).toEqual([
      { input: { conflictId: conflict.conflictId, resolution: "applyIncomingAsNewRevision" } },
    ]);
    expect(texts(container, ".conflict-status")).toEqual(["resolved: apply-incoming-as-new-revision"]);
    expect(texts(container, ".artifact-conflicted")).toEqual([]);
  });

  it("saves a file only over the content it read and shows the store's refusal", async () => {
    const sentence = "workspace file content hash does not match expected hash";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async () => snapshot([], []),
      read_artifact_workspace_file: async () => ({ relativePath: "notes/today.md", bytes: [104, 105], contentHash: HASH }),
      write_artifact_workspace_file: async () => {
        throw sentence;
      },
    });
    const container = await renderArea("Artifacts");
    await type(element<HTMLInputElement>(container, "#artifact-file-path"), "notes/today.md");
    await click(button(container, "Read"));
    expect(element<HTMLTextAreaElement>(container, "#artifact-file-content").value).toBe("hi");
    await type(element<HTMLTextAreaElement>(container, "#artifact-file-content"), "hey");
    await click(button(container, "Save"));
    expect(callsOf(invoke, "write_artifact_workspace_file")).toEqual([
      { relativePath: "notes/today.md", bytes: [104, 101, 121], expectedHash: HASH },
    ]);
    expect(text(container, "#artifact-file-error")).toBe(sentence);
  });

  it("reads one page at a time and adds each next page under the records shown", async () => {
    const stored = ["a.5", "a.4", "a.3", "a.2", "a.1"].map((id, i) => recordOf(id, `Title ${id}`, i + 1));
    const receipts = [receiptOf("a.1", 5, "delivered", "edoc.upserted"), receiptOf("a.4", 2, "queued", "edoc.upserted")];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: pagedCore(() => stored, 2, () => receipts),
    });
    const container = await renderArea("Artifacts");
    expect(callsOf(invoke, "read_artifact_snapshot_page")).toEqual([{}]);
    expect(callsOf(invoke, "read_artifact_snapshot")).toEqual([]);
    expect(texts(container, ".artifact-list .artifact-title")).toEqual(["Title a.5", "Title a.4"]);
    await click(button(container, "Show more artifacts"));
    await click(button(container, "Show more artifacts"));
    expect(callsOf(invoke, "read_artifact_snapshot_page")).toEqual([{}, { cursor: "after.2" }, { cursor: "after.4" }]);
    expect(texts(container, ".artifact-list .artifact-title")).toEqual(["Title a.5", "Title a.4", "Title a.3", "Title a.2", "Title a.1"]);
    // Each record's receipt came with its own page.
    expect(texts(container, ".artifact-list .artifact-sync")).toEqual([
      "Not queued for the phone",
      "Queued for phone · edoc.upserted",
      "Not queued for the phone",
      "Not queued for the phone",
      "Delivered · edoc.upserted",
    ]);
    expect(texts(container, ".artifact-outbox td:first-child")).toEqual(["a.4", "a.1"]);
    expect(container.querySelector("#artifacts-more")).toBeNull();
  });

  it("after a change reads again as far as was shown, each record once, the new one on top", async () => {
    let stored = ["a.4", "a.3", "a.2", "a.1"].map((id) => recordOf(id, `Title ${id}`, 1));
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: pagedCore(() => stored, 2),
      tombstone_artifact_and_queue: async (args) => {
        // Another record arrives from the phone while this one is removed.
        stored = [recordOf("a.new", "Title a.new", 1), ...stored.map((r) => (r.artifactId === args["artifactId"] ? { ...r, revision: 2, tombstone: true } : r))];
        return {};
      },
    });
    const container = await renderArea("Artifacts");
    await click(button(container, "Show more artifacts"));
    const removeButtons = Array.from(container.querySelectorAll<HTMLButtonElement>(".artifact-list button"));
    await click(removeButtons[2]!);
    expect(callsOf(invoke, "tombstone_artifact_and_queue")).toEqual([{ artifactId: "a.2", expectedRevision: 1 }]);
    expect(callsOf(invoke, "read_artifact_snapshot_page").slice(2)).toEqual([{}, { cursor: "after.2" }]);
    expect(texts(container, ".artifact-list .artifact-title")).toEqual(["Title a.new", "Title a.4", "Title a.3", "Title a.2 (removed)"]);
    // The record pushed off the pages read is still one page away.
    await click(button(container, "Show more artifacts"));
    expect(texts(container, ".artifact-list .artifact-title")).toEqual([
      "Title a.new",
      "Title a.4",
      "Title a.3",
      "Title a.2 (removed)",
      "Title a.1",
    ]);
  });

  it("keeps what is shown when the next page is refused and reads again from the start when asked", async () => {
    const sentence = "The artifact list position was given for another account; read the list again from the start.";
    const stored = ["a.3", "a.2", "a.1"].map((id) => recordOf(id, `Title ${id}`, 1));
    const first = pagedCore(() => stored, 2);
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_artifact_snapshot_page: async (args) => {
        if (args["cursor"] !== undefined) throw sentence;
        return first(args);
      },
    });
    const container = await renderArea("Artifacts");
    await click(button(container, "Show more artifacts"));
    expect(text(container, "#artifacts-more-error")).toBe(sentence);
    expect(texts(container, ".artifact-list .artifact-title")).toEqual(["Title a.3", "Title a.2"]);
    await click(button(container, "Read the list again"));
    expect(callsOf(invoke, "read_artifact_snapshot_page").at(-1)).toEqual({});
    expect(text(container, "#artifacts-more-error")).toBeNull();
    expect(texts(container, ".artifact-list .artifact-title")).toEqual(["Title a.3", "Title a.2"]);
  });
});
