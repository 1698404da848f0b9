// @vitest-environment jsdom
// Knowledge in the chat: what a conversation answers from, chosen beside
// Send (or, before a conversation starts, for new ones), with who receives
// the passages; the sources under an answer, each opening its note in
// Memory or its file with the desktop's opener; a long attachment's chip
// saying how it goes.
import { afterEach, describe, expect, it } from "vitest";
import type { CompatibleServer } from "../../bridge/compatibleServers";
import type { RuvekProviderState } from "../../bridge/ruvek";
import { folderRow } from "../../testing/knowledge";
import { memoryRecord } from "../../testing/memory";
import {
  bridgeAnswering,
  button,
  callsOf,
  click,
  coreSentence,
  element,
  render,
  renderArea,
  text,
  texts,
  type Answer,
  unmount,
} from "../../testing/dom";
import { conversation, message, outcome, providerModel, run, snapshot } from "../../testing/ruvek";
import { SIGNED_IN, workspaceDocument } from "../../testing/workspace";
import { forgetMemoryTab } from "../MemoryArea";
import { MemoryRecordsPanel } from "../MemoryLedger";
import { openNoteInMemory, takeRequestedNote, takeRequestedTab } from "../memory/memoryPlace";
import { discardUnsavedWikiEdit } from "../memory/WikiEditor";
import { forgetOpenConversation } from "./RuvekChat";
import { knowledgeSummary, passagesSentence, providerPlace } from "./conversationKnowledge";
import { distinctSources, WITHOUT_KNOWLEDGE } from "./answerSources";
import { sourceLabel } from "../knowledgeWords";

afterEach(() => {
  unmount();
  forgetOpenConversation();
  forgetMemoryTab();
  discardUnsavedWikiEdit();
  takeRequestedTab();
  takeRequestedNote("wiki");
  takeRequestedNote("records");
});

type Knowledge = { notes: boolean; folderIds: string[] };

function chat(answers: Record<string, Answer>, knowledge: Knowledge = { notes: false, folderIds: [] }) {
  return bridgeAnswering({
    bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
    read_ruvek_runtime_snapshot: async () => snapshot(),
    list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test")],
    read_ruvek_conversation: async () => ({ ...conversation(), knowledge }),
    list_knowledge_sources: async () => ({
      notes: false,
      folders: [folderRow(), folderRow({ folderId: "folder-2", path: "/srv/manuals", state: "indexing", progress: { done: 1, total: 4 } })],
    }),
    set_ruvek_conversation_knowledge: async (args) => {
      const input = args.input as { conversationId?: string; notes: boolean; folderIds: string[] };
      return { conversationId: input.conversationId ?? null, notes: input.notes, folderIds: input.folderIds };
    },
    ...answers,
  });
}

function inputsOf(invoke: ReturnType<typeof bridgeAnswering>) {
  return callsOf(invoke, "set_ruvek_conversation_knowledge").map((c) => c.input);
}

describe("a conversation's knowledge", () => {
  it("is off until turned on, saves each choice for the open conversation and makes it the default on request", async () => {
    const invoke = chat({});
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    const toggle = element<HTMLButtonElement>(container, "#ruvek-knowledge-toggle");
    expect(toggle.textContent).toBe("Knowledge: off");
    await click(toggle);
    expect(text(container, "#ruvek-knowledge-panel legend")).toBe("What this conversation answers from");
    expect(texts(container, ".ruvek-knowledge-folder-path")).toEqual(["/home/ada/Projects", "/srv/manuals"]);
    expect(text(container, "#ruvek-knowledge-provider")).toBe("Passages are sent to OpenAI (cloud).");
    expect(element<HTMLInputElement>(container, "#ruvek-knowledge-notes").checked).toBe(false);

    await click(element(container, "#ruvek-knowledge-notes"));
    await click(element(container, '.ruvek-knowledge-folder[data-folder-id="folder-2"]'));
    expect(inputsOf(invoke)).toEqual([
      { conversationId: "conv-1", notes: true, folderIds: [] },
      { conversationId: "conv-1", notes: true, folderIds: ["folder-2"] },
    ]);
    expect(toggle.textContent).toBe("Knowledge: My notes, 1 folder");
    expect(text(container, "#ruvek-knowledge-saved")).toBe("Saved for this conversation.");

    await click(button(container, "Use for new conversations"));
    expect(inputsOf(invoke)[2]).toEqual({ notes: true, folderIds: ["folder-2"] });
    expect(text(container, "#ruvek-knowledge-saved")).toBe("New conversations now start with this choice.");
  });

  it("shows what the conversation was read with, and keeps it when the core refuses a change", async () => {
    const refusal = "This folder is not one of your knowledge folders.";
    chat({ set_ruvek_conversation_knowledge: async () => Promise.reject(refusal) }, { notes: true, folderIds: ["folder-1"] });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    const toggle = element<HTMLButtonElement>(container, "#ruvek-knowledge-toggle");
    expect(toggle.textContent).toBe("Knowledge: My notes, 1 folder");
    await click(toggle);
    const folder = element<HTMLInputElement>(container, '.ruvek-knowledge-folder[data-folder-id="folder-1"]');
    expect(folder.checked).toBe(true);
    await click(folder);
    expect(coreSentence(container, "#ruvek-knowledge-error")).toBe(refusal);
    expect(element<HTMLInputElement>(container, '.ruvek-knowledge-folder[data-folder-id="folder-1"]').checked).toBe(true);
    expect(toggle.textContent).toBe("Knowledge: My notes, 1 folder");
  });

  it("changes nothing while the open conversation's choice is not known", async () => {
    const invoke = chat({ read_ruvek_conversation: async () => conversation() });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    const toggle = element<HTMLButtonElement>(container, "#ruvek-knowledge-toggle");
    expect(toggle.textContent).toBe("Knowledge");
    await click(toggle);
    expect(element<HTMLFieldSetElement>(container, "#ruvek-knowledge-panel").disabled).toBe(true);
    await click(element(container, "#ruvek-knowledge-notes"));
    expect(inputsOf(invoke)).toEqual([]);
  });

  it("before a conversation starts, sets what new conversations answer from", async () => {
    const invoke = chat({ read_ruvek_runtime_snapshot: async () => snapshot({ conversations: [] }) });
    const container = await renderArea("Ruvek");
    await click(element(container, "#ruvek-knowledge-toggle"));
    expect(text(container, "#ruvek-knowledge-panel legend")).toBe("What a new conversation answers from");
    expect(container.querySelector("#ruvek-knowledge-make-default")).toBeNull();
    await click(element(container, "#ruvek-knowledge-notes"));
    expect(inputsOf(invoke)).toEqual([{ notes: true, folderIds: [] }]);
    expect(text(container, "#ruvek-knowledge-saved")).toBe("Saved for new conversations.");
  });

  it("shows the account's default for new conversations as the snapshot reads it", async () => {
    const invoke = chat({
      read_ruvek_runtime_snapshot: async () => ({ ...snapshot({ conversations: [] }), knowledge: { notes: false, folderIds: ["folder-2"] } }),
    });
    const container = await renderArea("Ruvek");
    expect(text(container, "#ruvek-knowledge-toggle")).toBe("Knowledge: 1 folder");
    await click(element(container, "#ruvek-knowledge-toggle"));
    expect(element<HTMLInputElement>(container, '.ruvek-knowledge-folder[data-folder-id="folder-2"]').checked).toBe(true);
    await click(element(container, "#ruvek-knowledge-notes"));
    expect(inputsOf(invoke)).toEqual([{ notes: true, folderIds: ["folder-2"] }]);
  });

  it("offers to add a folder in Memory when there is none, and opens Memory at its folders", async () => {
    chat({
      list_knowledge_sources: async () => ({ notes: false, folders: [] }),
      read_earlier_import_skips: async () => ({ accountRef: "account.7", folders: [] }),
    });
    const container = await renderArea("Ruvek");
    await click(element(container, "#ruvek-knowledge-toggle"));
    await click(button(container, "Add a folder in Memory"));
    expect(text(container, "#area-title")).toBe("Memory");
    expect(element(container, "#memory-tab-import").getAttribute("aria-selected")).toBe("true");
    expect(element<HTMLElement>(container, "#memory-panel-import").hidden).toBe(false);
    expect(text(container, "#knowledge-folders-title")).toBe("Knowledge folders");
  });
});

describe("who receives the passages", () => {
  const server = (baseUrl: string): CompatibleServer => ({ serverId: "s", label: "Basement box", baseUrl, hasKey: false, inUse: true, models: [], images: [] });
  const provider = (over: Partial<RuvekProviderState>): RuvekProviderState =>
    ({ configured: true, provider: "openai", method: "api_key", status: "verified", assistantAvailable: true, model: "m", ...over }) as RuvekProviderState;

  it("says the provider's name and where it runs", () => {
    const cases: ReadonlyArray<{ p: Partial<RuvekProviderState>; s: CompatibleServer | null; said: string }> = [
      { p: {}, s: null, said: "Passages are sent to OpenAI (cloud)." },
      { p: { provider: "anthropic" }, s: null, said: "Passages are sent to Anthropic (cloud)." },
      { p: { provider: "local" }, s: null, said: "Passages are sent to the local model (runs on this computer)." },
      { p: { provider: "openai_compatible" }, s: server("http://127.0.0.1:8080/v1"), said: "Passages are sent to Basement box (runs on this computer)." },
      { p: { provider: "openai_compatible" }, s: server("http://localhost:11434/v1"), said: "Passages are sent to Basement box (runs on this computer)." },
      { p: { provider: "openai_compatible" }, s: server("http://192.168.1.20:8000/v1"), said: "Passages are sent to Basement box (runs on your network)." },
      { p: { provider: "openai_compatible" }, s: server("https://llm.example.com/v1"), said: "Passages are sent to Basement box (cloud)." },
      // A look-alike of a loopback name is not this computer.
      { p: { provider: "openai_compatible" }, s: server("https://127.0.0.1.example.com/v1"), said: "Passages are sent to Basement box (cloud)." },
      { p: { configured: false }, s: null, said: "No provider is set up yet: passages go to the one you set up." },
    ];
    for (const c of cases) expect(passagesSentence(provider(c.p), c.s), JSON.stringify(c)).toBe(c.said);
    expect(providerPlace("codex-runtime", null)).toBe("cloud");
  });

  it("counts only folders that are still there in the control's words", () => {
    const folders = [folderRow()];
    expect(knowledgeSummary({ notes: false, folderIds: ["folder-1", "gone"] }, folders)).toBe("Knowledge: 1 folder");
    expect(knowledgeSummary({ notes: false, folderIds: ["gone"] }, folders)).toBe("Knowledge: off");
  });
});

const NOTE = { kind: "note", sourceId: "note-1", title: "Lake house", openTarget: "wiki:account.7:page-lake", page: null, characters: 900 };
const PDF = { kind: "file", sourceId: "file-1", title: "manuals/boiler.pdf", openTarget: "/srv/manuals/boiler.pdf", page: 12, characters: 1100 };

function answered(sources: object[]) {
  return {
    ...conversation({
      messages: [
        message({ messageId: "msg-1", runId: "run-1" }),
        message({ messageId: "msg-2", runId: "run-1", role: "assistant", content: "The key is under the mat.", sources } as never),
      ],
      runs: [run()],
    }),
    knowledge: { notes: true, folderIds: ["folder-1"] },
  };
}

describe("the sources under an answer", () => {
  it("shows a few, the rest behind “and N more”, each source once", async () => {
    const sources = [
      NOTE,
      PDF,
      { ...PDF, sourceId: "file-1", page: 12 },
      { ...PDF, sourceId: "file-2", title: "todo.txt", openTarget: "/home/ada/Projects/todo.txt", page: null },
      { ...PDF, sourceId: "file-3", title: "b.md", page: null },
      { kind: "attachment", sourceId: "att-1", title: "report.pdf", openTarget: "att-1", page: 3, characters: 400 },
    ];
    chat({ read_ruvek_conversation: async () => answered(sources) });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    const list = element<HTMLElement>(container, '.ruvek-answer-sources[data-message-id="msg-2"]');
    expect(texts(list, ".ruvek-answer-source")).toEqual(["Lake house", "manuals/boiler.pdf, page 12", "todo.txt"]);
    await click(button(list, "and 2 more"));
    expect(texts(list, ".ruvek-answer-source")).toEqual(["Lake house", "manuals/boiler.pdf, page 12", "todo.txt", "b.md", "report.pdf, page 3"]);
    // An attached file is named, not opened from here.
    expect(list.querySelector('[data-kind="attachment"] button')).toBeNull();
    // The user's message and an answer given nothing list no sources.
    expect(container.querySelectorAll(".ruvek-answer-sources")).toHaveLength(1);
  });

  it("opens a file with the desktop's opener and says why when it cannot", async () => {
    let refuse = false;
    const invoke = chat({
      read_ruvek_conversation: async () => answered([PDF]),
      open_knowledge_file: async () => (refuse ? Promise.reject("This file is no longer in a knowledge folder.") : null),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await click(button(container, "manuals/boiler.pdf, page 12"));
    expect(callsOf(invoke, "open_knowledge_file")).toEqual([{ input: { path: "/srv/manuals/boiler.pdf" } }]);
    expect(container.querySelector(".ruvek-answer-source-error")).toBeNull();
    refuse = true;
    await click(button(container, "manuals/boiler.pdf, page 12"));
    expect(text(container, ".ruvek-answer-source-error")).toBe("This file is no longer in a knowledge folder.");
  });

  it("opens a note in Memory's wiki, by its record's id", async () => {
    const page = (id: string, title: string) => ({
      id,
      kind: "page",
      title,
      body: `Body of ${id}`,
      revision: 2,
      versionId: `${id}.v2`,
      updatedAt: "2026-12-02T00:00:00.000Z",
      deleted: false,
      sourceVersionIds: [],
    });
    chat({
      read_ruvek_conversation: async () => answered([NOTE]),
      read_default_wiki: async () => ({
        accountRef: "account.7",
        id: "wiki.default",
        name: "Default Wiki",
        // Another page has the same title: the record's id decides.
        items: [page("page-other", "Lake house"), page("page-lake", "Lake house")],
      }),
      read_memory_node_graph_page: async () => ({ nodes: [], nextCursor: null }),
      read_memory_node_edges_page: async () => ({ edges: [], nextCursor: null }),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await click(button(container, "Lake house"));
    expect(text(container, "#area-title")).toBe("Memory");
    expect(element(container, "#memory-tab-wiki").getAttribute("aria-selected")).toBe("true");
    expect(text(container, "#wiki-form-title")).toBe("Editing page-lake");
    expect(element<HTMLTextAreaElement>(container, "#wiki-item-body").value).toBe("Body of page-lake");
  });

  it("marks a note that is not a wiki page among the memory records, or says it is gone", async () => {
    const record = (memoryId: string) => memoryRecord(memoryId, 1, { kind: "note", title: memoryId });
    for (const [memoryId, marked] of [
      ["memory.contribution.agent.ab12", true],
      ["memory.contribution.agent.gone", false],
    ] as const) {
      bridgeAnswering({
        list_sealed_memory_records: async () => ({ records: [], legacyAutomaticCount: 0 }),
        read_memory_activity: async () => ({
          accountRef: "account.7",
          records: [record("memory.contribution.agent.ab12"), record("note:other")],
          history: [],
        }),
      });
      openNoteInMemory({ memoryId, title: "Boat insurance" });
      // A wiki editor shown meanwhile does not take a request that is not its own.
      expect(takeRequestedTab()).toBe("facts");
      const container = await render(<MemoryRecordsPanel />);
      expect(
        [...container.querySelectorAll("[data-requested]")].map((e) => e.getAttribute("data-memory-id")),
        memoryId,
      ).toEqual(marked ? [memoryId] : []);
      expect(text(container, "#memory-requested-note")).toBe(marked ? null : "“Boat insurance” is not among your memory records now.");
      unmount();
    }
  });

  it("says under the answer that its knowledge could not be searched, once, and nothing when it was", async () => {
    const problem =
      "Your knowledge folders could not be searched: their index could not be read. Add the folders again under Memory › Import.";
    const given = (proof: object, runId = "run-1") => ({
      receiptId: `receipt-${runId}`,
      runId,
      toolCallId: null,
      kind: "knowledge_context",
      status: "failed",
      summary: "What the request was given",
      proof,
      createdAt: "2026-03-01T10:00:00Z",
    });
    const cases = [
      { label: "searched", receipts: [given({ passages: [] })], said: null },
      { label: "not searched", receipts: [given({ passages: [], problem })], said: `${WITHOUT_KNOWLEDGE} ${problem}` },
      { label: "searched in part", receipts: [given({ passages: [{ ...NOTE, offset: 0 }], problem })], said: problem },
      { label: "another run's problem", receipts: [given({ passages: [], problem }, "run-9")], said: null },
    ];
    for (const c of cases) {
      chat({
        read_ruvek_conversation: async () => ({
          ...answered([]),
          // A run that asked for a tool first: its problem goes under the answer alone.
          messages: [
            message({ messageId: "msg-1", runId: "run-1" }),
            message({ messageId: "msg-t", runId: "run-1", role: "assistant", content: "Looking it up.", sources: [] } as never),
            message({ messageId: "msg-2", runId: "run-1", role: "assistant", content: "I do not know.", sources: [] } as never),
          ],
          receipts: c.receipts,
        }),
      });
      const container = await renderArea("Ruvek");
      await click(button(container, "Trip plans"));
      expect(texts(container, ".ruvek-answer-knowledge-problem"), c.label).toEqual(c.said === null ? [] : [c.said]);
      if (c.said !== null) element(container, '[data-message-id="msg-2"] .ruvek-answer-knowledge-problem');
      unmount();
      forgetOpenConversation();
    }
  });

  it("names each source with its page, and keeps one of each place", () => {
    expect(sourceLabel({ title: "a.pdf", page: 2 })).toBe("a.pdf, page 2");
    expect(sourceLabel({ title: "Lake house", page: null })).toBe("Lake house");
    const one = NOTE as never;
    expect(distinctSources([one, one, PDF as never, { ...PDF, page: 13 } as never])).toHaveLength(3);
  });
});

describe("a long attachment's chip", () => {
  it("says whether the file goes whole or as the parts that answer the message, as the core answers", async () => {
    const cases = [
      { delivery: "whole", said: " · Sent whole" },
      { delivery: "retrieved", said: " · Too long to send whole — the parts that answer your message are sent" },
      { delivery: undefined, said: null },
    ];
    for (const c of cases) {
      chat({
        "shell:dialog.open": async () => "/home/ada/book.pdf",
        inspect_ruvek_attachment: async () => ({
          name: "book.pdf",
          kind: "pdf",
          mediaType: "application/pdf",
          size: 4_000_000,
          redactions: 0,
          error: null,
          ...(c.delivery === undefined ? {} : { delivery: c.delivery }),
        }),
        execute_ruvek_turn: async () => outcome(),
      });
      const container = await renderArea("Ruvek");
      await click(button(container, "Attach file"));
      expect(text(container, ".ruvek-attachment-delivery"), String(c.delivery)).toBe(c.said);
      unmount();
      forgetOpenConversation();
    }
  });
});
