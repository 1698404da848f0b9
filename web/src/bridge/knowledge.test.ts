import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, callsOf, unmount } from "../testing/dom";
import {
  addKnowledgeFolder,
  folderAfter,
  listKnowledgeSources,
  malformedKnowledgeSentence,
  readIndexingProgress,
  removeKnowledgeFolder,
  setConversationKnowledge,
} from "./knowledge";
import { parseRuvekConversation } from "./ruvek";
import { folderRow } from "../testing/knowledge";
import { conversation, message, run } from "../testing/ruvek";

afterEach(unmount);

describe("knowledge folders through the bridge", () => {
  it("reads every folder row it is given and refuses one of another shape, naming the command", async () => {
    const cases: ReadonlyArray<{ name: string; row: unknown; ok: boolean }> = [
      { name: "ready", row: folderRow(), ok: true },
      { name: "indexing with progress", row: folderRow({ state: "indexing", progress: { done: 3, total: 9 } }), ok: true },
      { name: "missing with its sentence", row: folderRow({ state: "missing", problem: "This folder is no longer there." }), ok: true },
      { name: "a state the window does not know", row: folderRow({ state: "sleeping" as never }), ok: false },
      { name: "counts as text", row: { ...folderRow(), files: "12" }, ok: false },
      { name: "progress without its total", row: folderRow({ progress: { done: 3 } as never }), ok: false },
    ];
    for (const c of cases) {
      bridgeAnswering({ list_knowledge_sources: async () => ({ notes: true, folders: [c.row] }) });
      const read = listKnowledgeSources();
      if (c.ok) await expect(read, c.name).resolves.toEqual({ notes: true, folders: [c.row] });
      else await expect(read, c.name).rejects.toThrow(malformedKnowledgeSentence("list_knowledge_sources"));
      unmount();
    }
  });

  it("sends a folder with its patterns only when there are any, and passes the core's refusal on unchanged", async () => {
    const refusal = "The home folder is too wide to add as a whole: choose a folder inside it.";
    const invoke = bridgeAnswering({
      add_knowledge_folder: async (args) => {
        const input = args.input as { path: string };
        if (input.path === "/home/ada") throw refusal;
        return { folder: folderRow({ path: input.path, state: "indexing" }) };
      },
    });
    await expect(addKnowledgeFolder("/home/ada/Projects", [])).resolves.toMatchObject({ state: "indexing" });
    await addKnowledgeFolder("/home/ada/Projects", ["drafts/**", "*.log"]);
    await expect(addKnowledgeFolder("/home/ada", [])).rejects.toThrow(refusal);
    expect(callsOf(invoke, "add_knowledge_folder").map((c) => c.input)).toEqual([
      { path: "/home/ada/Projects" },
      { path: "/home/ada/Projects", exclude: ["drafts/**", "*.log"] },
      { path: "/home/ada" },
    ]);
  });

  it("takes a removal only when the core says it removed that folder", async () => {
    bridgeAnswering({ remove_knowledge_folder: async () => ({ folderId: "folder-2", removed: true }) });
    await expect(removeKnowledgeFolder("folder-1")).rejects.toThrow(malformedKnowledgeSentence("remove_knowledge_folder"));
    unmount();
    bridgeAnswering({ remove_knowledge_folder: async () => ({ folderId: "folder-1", removed: true }) });
    await expect(removeKnowledgeFolder("folder-1")).resolves.toBeUndefined();
  });

  it("sets a conversation's knowledge, or the account's default without a conversation", async () => {
    const invoke = bridgeAnswering({
      set_ruvek_conversation_knowledge: async (args) => {
        const input = args.input as { conversationId?: string; notes: boolean; folderIds: string[] };
        return { conversationId: input.conversationId ?? null, notes: input.notes, folderIds: input.folderIds };
      },
    });
    await expect(setConversationKnowledge("conv-1", { notes: true, folderIds: ["folder-1"] })).resolves.toEqual({
      conversationId: "conv-1",
      notes: true,
      folderIds: ["folder-1"],
    });
    await expect(setConversationKnowledge(null, { notes: false, folderIds: [] })).resolves.toEqual({
      conversationId: null,
      notes: false,
      folderIds: [],
    });
    expect(callsOf(invoke, "set_ruvek_conversation_knowledge").map((c) => c.input)).toEqual([
      { conversationId: "conv-1", notes: true, folderIds: ["folder-1"] },
      { notes: false, folderIds: [] },
    ]);
  });
});

describe("indexing events", () => {
  it("moves a row's state, counts and progress, and leaves other folders alone", () => {
    const event = readIndexingProgress({ folderId: "folder-1", state: "indexing", done: 4, total: 10, files: 4, passages: 90 });
    expect(event).not.toBeNull();
    const indexing = folderAfter(folderRow({ state: "stopped" }), event!);
    expect(indexing).toMatchObject({ state: "indexing", progress: { done: 4, total: 10 }, files: 4, passages: 90 });
    const other = folderRow({ folderId: "folder-2" });
    expect(folderAfter(other, event!)).toBe(other);
    const ready = folderAfter(indexing, { ...event!, state: "ready", done: 10, files: 10 });
    expect(ready).toMatchObject({ state: "ready", progress: null, files: 10 });
  });

  it("passes over an event of another shape", () => {
    for (const payload of [null, "indexing", { folderId: "folder-1", state: "indexing", done: 1 }, { folderId: 7, state: "ready", done: 0, total: 0, files: 0, passages: 0 }])
      expect(readIndexingProgress(payload), JSON.stringify(payload)).toBeNull();
  });
});

describe("what a conversation read says of knowledge", () => {
  const source = { kind: "file", sourceId: "file-9", title: "notes/lake.md", openTarget: "/home/ada/Projects/notes/lake.md", page: null, characters: 812 };
  const receipt = (over: object) => ({
    receiptId: "r",
    runId: "run-1",
    toolCallId: null,
    kind: "knowledge_context",
    status: "completed",
    summary: "",
    proof: { passages: [{ ...source, offset: 1200 }] },
    createdAt: "2026-03-01T10:00:00Z",
    ...over,
  });

  it("reads the settings, each answer's sources and what each run was given, and a read without them as none", () => {
    const read = parseRuvekConversation({
      ...conversation({
        messages: [message({ role: "assistant", messageId: "msg-2", sources: [source] } as never), message()],
        runs: [run()],
      }),
      receipts: [
        receipt({}),
        receipt({ kind: "tool", toolCallId: "call-1", proof: { toolId: "knowledge.search", passages: [{ ...source, offset: 0 }] } }),
        // Receipts of other kinds pass by, whatever their proof holds.
        receipt({ kind: "tool", proof: { toolId: "fs.read", passages: "not ours" } }),
        receipt({ kind: "memory_read", proof: null }),
        // Knowledge that could not be searched: why, beside nothing given.
        receipt({ runId: "run-2", status: "failed", proof: { passages: [], problem: "The folder index cannot be read." } }),
      ],
      knowledge: { notes: true, folderIds: ["folder-1"] },
    });
    expect(read.knowledge).toEqual({ notes: true, folderIds: ["folder-1"] });
    expect(read.messages[0]!.sources).toEqual([source]);
    expect(read.messages[1]!.sources).toEqual([]);
    expect(read.given).toEqual([
      { runId: "run-1", how: "before_request", passages: [{ ...source, offset: 1200 }], problem: null },
      { runId: "run-1", how: "searched", passages: [{ ...source, offset: 0 }], problem: null },
      { runId: "run-2", how: "before_request", passages: [], problem: "The folder index cannot be read." },
    ]);

    const { sources: _s, ...bare } = message();
    const older = parseRuvekConversation(conversation({ messages: [bare] }));
    expect(older.knowledge).toBeNull();
    expect(older.messages[0]!.sources).toEqual([]);
    expect(older.given).toEqual([]);
  });

  it("names the place of a source or a passage of the wrong shape", () => {
    const cases: ReadonlyArray<[string, object, string]> = [
      ["a source of an unknown kind", { messages: [message({ sources: [{ ...source, kind: "web" }] } as never)] }, "reply.messages[0].sources[0].kind"],
      ["a passage without its offset", { receipts: [receipt({ proof: { passages: [source] } })] }, "reply.receipts[0].proof.passages[0].offset"],
      ["a page as text", { receipts: [receipt({ proof: { passages: [{ ...source, page: "2", offset: 0 }] } })] }, "reply.receipts[0].proof.passages[0].page"],
    ];
    for (const [name, over, where] of cases) expect(() => parseRuvekConversation(conversation(over as never)), name).toThrow(where);
  });
});
