// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { malformedTraceSentence } from "../../bridge/memoryTrace";
import { coreSentence, bridgeAnswering, callsOf, click, element, render, text, texts, unmount } from "../../testing/dom";
import { InjectionTracePanel } from "./InjectionTrace";
import { conversation, message, run } from "../../testing/ruvek";

afterEach(unmount);

const HASH = "a".repeat(64);

function trace(overrides: Record<string, unknown> = {}) {
  return {
    traceId: "trace:0123456789abcdef01234567",
    eventId: `memory-injection:${HASH}`,
    agentId: "ruvek",
    agentName: "Ruvek",
    runtimeKind: "native_ruvek",
    conversationId: "ruvek.conversation.1",
    sourceMessageId: "ruvek.message.1",
    currentRequestLabel: "Who am I?",
    // Selected ids, keys and reasons line up; the source agents follow the
    // facts' own order, here the reverse one.
    selectedFactIds: ["profile_fact:preferred_name", "profile_fact:hobby_chess"],
    selectedFactKeys: ["preferred_name", "hobby_chess"],
    selectedReasons: ["pinned_identity_profile_fact", "lexical_match"],
    selectedSourceAgents: ["velmarr", "ruvek"],
    rejectedCandidateIds: ["profile_fact:employer"],
    rejectionReasons: ["suppressed"],
    selectedLocalFactsCount: 2,
    rejectedLocalCandidatesCount: 1,
    resetSuppressedCandidatesCount: 0,
    contextBoundaryActive: false,
    vectorSearchUsed: true,
    vectorIndexStatus: "vector_index_empty",
    vectorFallbackReason: "vector_index_empty",
    staleEmbeddingCount: 0,
    cardHash: HASH,
    finalCardCharCount: 1234,
    ...overrides,
  };
}

describe("memory injection trace", () => {
  it("shows an empty state when no trace was recorded", async () => {
    bridgeAnswering({ read_memory_injection_trace: async () => null });
    const container = await render(<InjectionTracePanel />);
    expect(text(container, "#trace-title")).toBe("Memory injection trace");
    expect(text(container, "#trace-none")).toBe("No memory card has been injected into a prompt yet.");
    expect(container.querySelector(".trace-body")).toBeNull();
  });

  it("lists selected and rejected facts with their reasons, the counts, the vector status and the card", async () => {
    bridgeAnswering({ read_memory_injection_trace: async () => trace() });
    const container = await render(<InjectionTracePanel />);
    expect(texts(container, ".trace-fact-id")).toEqual(["profile_fact:preferred_name", "profile_fact:hobby_chess"]);
    expect(texts(container, ".trace-fact-key")).toEqual(["preferred_name", "hobby_chess"]);
    expect(texts(container, ".trace-fact-reason")).toEqual(["pinned_identity_profile_fact", "lexical_match"]);
    expect(texts(container, ".trace-rejected-id")).toEqual(["profile_fact:employer"]);
    expect(texts(container, ".trace-rejected-reason")).toEqual(["suppressed"]);
    // Regression: the tables showed only the ids and reasons
    // ("profile_fact:pet_name", "current_turn_keyword_relevance"). They say
    // the fact and why in words; the codes stay under Details.
    expect(texts(container, ".trace-fact-name")).toEqual(["Preferred name", "Hobby Chess"]);
    expect(texts(container, ".trace-fact-why")).toEqual(["Pinned identity profile fact", "Lexical match"]);
    expect(texts(container, ".trace-rejected-name")).toEqual(["Employer"]);
    expect(texts(container, ".trace-rejected-why")).toEqual(["Hidden by you"]);
    expect(container.querySelectorAll(".trace-codes summary").length).toBe(2);
    expect(element(container, ".trace-selected").textContent).not.toContain("profile_fact:");
    // The source agents are a list of their own, in their own order.
    expect(text(container, "#trace-source-agents")).toBe("Source agents of the selected facts: Velmarr, Ruvek");
    expect(container.querySelector(".trace-selected")?.textContent).not.toContain("velmarr");
    expect(text(container, "#trace-agent")).toBe("Ruvek");
    expect(text(container, "#trace-request")).toBe("Who am I?");
    expect(text(container, "#trace-selected-count")).toBe("2");
    expect(text(container, "#trace-rejected-count")).toBe("1");
    expect(text(container, "#trace-vector")).toBe("Vector index empty; vector search used (vector index empty)");
    expect(text(container, "#trace-card-length")).toBe("1,234 characters");
    expect(text(container, "#trace-card-hash")).toBe(HASH);
    // Regression: the hash stood among the facts.
    expect(element(container, "#trace-card-hash").closest("details")).not.toBeNull();
  });

  // Regression: two facts from one agent listed it twice ("Ruvek, Ruvek").
  it("names each source agent once", async () => {
    bridgeAnswering({ read_memory_injection_trace: async () => trace({ selectedSourceAgents: ["ruvek", "ruvek", "velmarr"] }) });
    const container = await render(<InjectionTracePanel />);
    expect(text(container, "#trace-source-agents")).toBe("Source agents of the selected facts: Ruvek, Velmarr");
  });

  it.each([
    ["no selections or rejections", { selectedFactIds: [], selectedFactKeys: [], selectedReasons: [], selectedSourceAgents: [], rejectedCandidateIds: [], rejectionReasons: [] }, ["No facts were selected.", "No facts were rejected."]],
    ["an available index without search", { vectorIndexStatus: "available", vectorSearchUsed: false, vectorFallbackReason: "", staleEmbeddingCount: 3 }, ["Available; no vector search; 3 stale"]],
  ])("shows %s", async (_, overrides, shown) => {
    bridgeAnswering({ read_memory_injection_trace: async () => trace(overrides) });
    const container = await render(<InjectionTracePanel />);
    const body = element(container, ".trace-body").textContent ?? "";
    for (const line of shown) expect(body).toContain(line);
  });

  it.each([
    ["selected keys that do not line up with the ids", { selectedFactKeys: ["preferred_name"] }],
    ["rejection reasons that do not line up with the ids", { rejectionReasons: [] }],
    ["a count that is not an integer", { finalCardCharCount: 1.5 }],
    ["a missing card hash", { cardHash: undefined }],
    ["a list holding a number", { selectedSourceAgents: [7] }],
    ["an array instead of a trace", null],
  ])("names the command for %s", async (_, overrides) => {
    bridgeAnswering({ read_memory_injection_trace: async () => (overrides === null ? [] : trace(overrides)) });
    const container = await render(<InjectionTracePanel />);
    expect(coreSentence(container, "#trace-error")).toBe(malformedTraceSentence());
    expect(container.querySelector(".trace-body")).toBeNull();
  });

  it("shows the core's refusal verbatim and reads again on Refresh", async () => {
    const refusal = "memory authorization denied: no active authenticated Corvantis account";
    let reads = 0;
    const invoke = bridgeAnswering({
      read_memory_injection_trace: async () => {
        reads += 1;
        return reads === 1 ? Promise.reject(refusal) : trace();
      },
    });
    const container = await render(<InjectionTracePanel />);
    expect(coreSentence(container, "#trace-error")).toBe(refusal);
    await click(element(container, "#trace-refresh"));
    expect(callsOf(invoke, "read_memory_injection_trace")).toEqual([{}, {}]);
    expect(container.querySelector("#trace-error")).toBeNull();
    expect(text(container, "#trace-card-hash")).toBe(HASH);
  });

  it("shows the passages of notes and files the traced request was given, from the run that answered it", async () => {
    const passage = { kind: "file", sourceId: "file-1", title: "manuals/boiler.pdf", openTarget: "/srv/manuals/boiler.pdf", page: 12, offset: 4800, characters: 1100 };
    const note = { kind: "note", sourceId: "note-1", title: "Lake house", openTarget: "wiki:account.7:page-lake", page: null, offset: 0, characters: 640 };
    const given = (runId: string, kind: string, passages: object[], toolId?: string) => ({
      receiptId: `${runId}-${kind}`,
      runId,
      toolCallId: null,
      kind,
      status: "completed",
      summary: "",
      proof: toolId === undefined ? { passages } : { toolId, passages },
      createdAt: "2026-03-01T10:00:00Z",
    });
    const cases = [
      {
        name: "a retry's passages, the newest run of the request, its search after what it was given",
        runs: [run({ runId: "run-1", requesterMessageId: "ruvek.message.1" }), run({ runId: "run-2", requesterMessageId: "ruvek.message.1" })],
        receipts: [given("run-2", "tool", [note], "knowledge.search"), given("run-1", "knowledge_context", [note]), given("run-2", "knowledge_context", [passage])],
        rows: ["manuals/boiler.pdf, page 12", "Lake house"],
        how: ["With the request", "Found by Ruvek's search"],
        none: null,
      },
      { name: "knowledge off", runs: [run({ requesterMessageId: "ruvek.message.1" })], receipts: [], rows: [], how: [], none: "No passages were given: knowledge was off, or nothing matched." },
      { name: "the answer gone", runs: [run({ requesterMessageId: "ruvek.message.9" })], receipts: [], rows: [], how: [], none: "The answer to this request is no longer in its conversation." },
    ];
    for (const c of cases) {
      const invoke = bridgeAnswering({
        read_memory_injection_trace: async () => trace(),
        read_ruvek_conversation: async () => ({ ...conversation({ messages: [message({ messageId: "ruvek.message.1" })], runs: c.runs }), receipts: c.receipts }),
      });
      const container = await render(<InjectionTracePanel />);
      expect(callsOf(invoke, "read_ruvek_conversation"), c.name).toEqual([{ conversationId: "ruvek.conversation.1", turns: 5 }]);
      expect(texts(container, ".trace-passage-source"), c.name).toEqual(c.rows);
      expect(texts(container, ".trace-passage-how"), c.name).toEqual(c.how);
      if (c.rows.length > 0) expect(texts(container, ".trace-passage-characters")).toEqual(["1,100", "640"]);
      expect(text(container, ".trace-passages-none"), c.name).toBe(c.none);
      unmount();
    }
  });

  it("reads no conversation for another agent's trace", async () => {
    const invoke = bridgeAnswering({ read_memory_injection_trace: async () => trace({ agentName: "Velmarr", agentId: "velmarr" }) });
    const container = await render(<InjectionTracePanel />);
    expect(callsOf(invoke, "read_ruvek_conversation")).toEqual([]);
    expect(container.querySelector("#trace-passages-title")).toBeNull();
  });
});
