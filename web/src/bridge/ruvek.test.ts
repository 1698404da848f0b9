import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createRuvekConversation,
  deleteRuvekSkill,
  executeRuvekTurn,
  exportRuvekSkills,
  malformedRuvekReplySentence,
  modelChangeSentence,
  readRuvekMemory,
  readRuvekProviderState,
  readRuvekRuntimeSnapshot,
  readRuvekConversationChange,
  readRuvekRunEvent,
  resolveRuvekToolApproval,
  parseRuvekConversation,
  parseRuvekRuntimeSnapshot,
  saveRuvekMcpServer,
  updateRuvekRuntimeSettings,
} from "./ruvek";
import { approval, conversation, mcpServer, memoryResult, message, outcome, previews, run, snapshot } from "../testing/ruvek";

const scope = globalThis as { talix?: unknown };

function bridgeAnswering(answer: unknown) {
  const invoke = vi.fn(async (_name: string, _args?: Record<string, unknown>) => answer);
  scope.talix = { invoke, listen: vi.fn(() => () => {}) };
  return invoke;
}

afterEach(() => {
  delete scope.talix;
});

describe("Ruvek replies", () => {
  // Regression: the picker said the replacement was "the model the provider
  // check uses" when the check had proved another one.
  it("says whether the model put in place is the one the provider check proved", () => {
    const cases = [
      { provenByCheck: true, tail: '"gpt-journey-tiny", the model the provider check answered with.' },
      { provenByCheck: false, tail: "\"gpt-journey-tiny\", from this provider's usual models (the provider check did not try it)." },
    ];
    for (const c of cases) {
      const s = parseRuvekRuntimeSnapshot(
        snapshot({ modelChange: { from: "openai/gpt-4.1-mini", to: "gpt-journey-tiny", provenByCheck: c.provenByCheck } }),
      );
      expect(s.modelChange?.provenByCheck).toBe(c.provenByCheck);
      const sentence = modelChangeSentence(s.modelChange!, "openai");
      expect(sentence.startsWith('"openai/gpt-4.1-mini" is not offered by openai, so Ruvek now answers with ')).toBe(true);
      expect(sentence).toContain(c.tail);
    }
  });

  it("reads a snapshot and a conversation as the core writes them", () => {
    const s = parseRuvekRuntimeSnapshot(snapshot({ mcpServers: [mcpServer({ envKeys: ["TOKEN"], lastError: "boom" })] }));
    expect(s.settings.contextToolOutputChars).toBe(12000);
    expect(s.mcpServers[0]!.envKeys).toEqual(["TOKEN"]);
    expect(s.mcpServers[0]!.lastError).toBe("boom");
    const c = parseRuvekConversation(conversation({ messages: [message()], runs: [run({ exitReason: "final_answer" })] }));
    expect(c.runs[0]!.exitReason).toBe("final_answer");
    expect(c.messages[0]!.content).toBe("Where next?");
  });

  it.each([
    ["a settings limit that is not a whole number", snapshot({ settings: { ...snapshot().settings, toolConcurrency: 2.5 } }), "reply.settings.toolConcurrency"],
    ["a missing tool registry", { ...snapshot(), toolRegistry: undefined }, "reply.toolRegistry"],
    ["an MCP tool of the wrong shape", snapshot({ mcpServers: [mcpServer({ tools: ["fs.read"] as never })] }), "reply.mcpServers[0].tools[0]"],
    ["null instead of a snapshot", null, "reply"],
  ])("refuses a snapshot with %s, naming the place", (_case, value, where) => {
    expect(() => parseRuvekRuntimeSnapshot(value)).toThrow(malformedRuvekReplySentence("read_ruvek_runtime_snapshot", where));
  });

  it("refuses a run whose error message is not text", () => {
    expect(() => parseRuvekConversation(conversation({ runs: [run({ errorMessage: 42 as never })] }))).toThrow(
      malformedRuvekReplySentence("read_ruvek_conversation", "reply.runs[0].errorMessage"),
    );
  });
});

describe("Ruvek command arguments", () => {
  it("creates a conversation with or without a title; an absent title is left out", async () => {
    const invoke = bridgeAnswering(conversation().summary);
    await createRuvekConversation();
    await createRuvekConversation("Plans");
    expect(invoke.mock.calls.map((c) => c[1])).toEqual([{ input: {} }, { input: { title: "Plans" } }]);
  });

  it("sends the settings in the core's key order with allowCustomModel last", async () => {
    const invoke = bridgeAnswering(snapshot().settings);
    const { updatedAt: _u, ...stored } = snapshot().settings;
    await updateRuvekRuntimeSettings({ ...stored, allowCustomModel: true } as never);
    const input = invoke.mock.calls[0]![1]!.input as Record<string, unknown>;
    expect(Object.keys(input)).toEqual([...Object.keys(stored), "allowCustomModel"]);
    expect(input.allowCustomModel).toBe(true);
  });

  it("sends an HTTP server without a server id when it is new", async () => {
    const invoke = bridgeAnswering(mcpServer({ transport: "http", url: "https://mcp.example/" }));
    await saveRuvekMcpServer({ name: "Remote", transport: "http", args: [], env: {}, preserveEnvKeys: [], url: "https://mcp.example/", enabled: true });
    expect(invoke.mock.calls[0]).toEqual([
      "save_ruvek_mcp_server",
      { input: { name: "Remote", transport: "http", args: [], env: {}, preserveEnvKeys: [], url: "https://mcp.example/", enabled: true } },
    ]);
  });

  it("hands the export text on untouched and expects null from a delete", async () => {
    const text = '{\n  "version": 1,\n  "skills": []\n}';
    bridgeAnswering(text);
    expect(await exportRuvekSkills()).toBe(text);
    bridgeAnswering({ deleted: true });
    await expect(deleteRuvekSkill("s")).rejects.toThrow(malformedRuvekReplySentence("delete_ruvek_skill", "reply"));
  });
});

describe("Ruvek run events", () => {
  it.each([
    [{ type: "run_started", runId: "r" }, { type: "run_started", runId: "r" }],
    [{ type: "iteration_started", runId: "r", n: 2 }, { type: "iteration_started", runId: "r", n: 2 }],
    [{ type: "token", runId: "r", delta: "Hel" }, { type: "token", runId: "r", delta: "Hel" }],
    [{ type: "assistant_draft", runId: "r", text: "Hello" }, { type: "assistant_draft", runId: "r", text: "Hello" }],
    [{ type: "tool_call", runId: "r", name: "fs.write", argsPreview: "{}" }, { type: "tool_call", runId: "r", name: "fs.write", argsPreview: "{}" }],
    [{ type: "tool_result", runId: "r", receiptPreview: "ok" }, { type: "tool_result", runId: "r", receiptPreview: "ok" }],
    [{ type: "approval_pending", runId: "r", approvalId: "a" }, { type: "approval_pending", runId: "r", approvalId: "a" }],
    [{ type: "status", runId: "r", phase: "tools" }, { type: "status", runId: "r", phase: "tools" }],
    [{ type: "run_finished", runId: "r", outcome: "failed" }, { type: "run_finished", runId: "r", outcome: "failed" }],
    [{ type: "run_error", runId: "r", message: "boom" }, { type: "run_error", runId: "r", message: "boom" }],
    [{ type: "token", runId: "r" }, null],
    [{ type: "token", delta: "x" }, null],
    [{ type: "iteration_started", runId: "r", n: 1.5 }, null],
    [{ type: "sparkle", runId: "r" }, null],
    ["token", null],
    [null, null],
  ])("reads %j as %j", (payload, event) => {
    expect(readRuvekRunEvent(payload)).toEqual(event);
  });
});

describe("Ruvek conversation changes", () => {
  it.each([
    [{ conversationId: "c", change: "created" }, { conversationId: "c", change: "created" }],
    [{ conversationId: "c", change: "renamed" }, { conversationId: "c", change: "renamed" }],
    [{ conversationId: "c", change: "deleted", extra: 1 }, { conversationId: "c", change: "deleted" }],
    [{ conversationId: "c", change: "versions" }, { conversationId: "c", change: "versions" }],
    [{ conversationId: "c", change: "archived" }, null],
    [{ change: "deleted" }, null],
    [{ conversationId: 5, change: "deleted" }, null],
    ["deleted", null],
    [null, null],
  ])("reads %j as %j", (payload, change) => {
    expect(readRuvekConversationChange(payload)).toEqual(change);
  });
});

describe("Ruvek approvals, outcomes and memory reads", () => {
  it("reads each preview kind, and an unknown kind as a generic tool request", () => {
    const s = parseRuvekRuntimeSnapshot(
      snapshot({
        pendingApprovals: [
          ...Object.values(previews).map((preview, i) => approval({ approvalId: `a${i}`, preview })),
          approval({ approvalId: "a9", preview: { kind: "future", tool: "mcp.x.y", risk: "low" } }),
        ],
      }),
    );
    expect(s.pendingApprovals.map((a) => a.preview.kind)).toEqual(["file_diff", "network_consent", "shell_command", "tool_request", "tool_request"]);
    expect(s.pendingApprovals[4]!.preview).toEqual({ kind: "tool_request", tool: "mcp.x.y", displayName: null, risk: "low", capability: null, message: null });
  });

  it.each([
    ["a file change without its diff", { ...previews.file_diff, diff: undefined }, "reply.pendingApprovals[0].preview.diff"],
    ["a network consent whose warning is not text", { ...previews.network_consent, hostWarning: 1 }, "reply.pendingApprovals[0].preview.hostWarning"],
    ["a shell command without its folder", { ...previews.shell_command, cwd: null }, "reply.pendingApprovals[0].preview.cwd"],
    ["a preview that names no tool", { kind: "tool_request" }, "reply.pendingApprovals[0].preview.tool"],
  ])("refuses %s, naming the place", (_case, preview, where) => {
    expect(() => parseRuvekRuntimeSnapshot(snapshot({ pendingApprovals: [approval({ preview })] }))).toThrow(
      malformedRuvekReplySentence("read_ruvek_runtime_snapshot", where),
    );
  });

  it("sends a turn with its keys in the core's order and reads the outcome", async () => {
    const invoke = bridgeAnswering(outcome({ assistantMessage: message({ role: "assistant", content: "Hi" }) }));
    const first = await executeRuvekTurn({ content: "Hello", requestId: "q1" });
    await executeRuvekTurn({ conversationId: "conv-1", content: "Hello", requestId: "q2" });
    expect(invoke.mock.calls.map((c) => [c[0], Object.keys(c[1]!.input as object)])).toEqual([
      ["execute_ruvek_turn", ["content", "requestId"]],
      ["execute_ruvek_turn", ["conversationId", "content", "requestId"]],
    ]);
    expect(first.assistantMessage!.content).toBe("Hi");
    expect(first.run.status).toBe("queued");
  });

  it("refuses an outcome whose run is missing", async () => {
    bridgeAnswering({ ...outcome(), run: undefined });
    await expect(resolveRuvekToolApproval("a", true)).rejects.toThrow(malformedRuvekReplySentence("resolve_ruvek_tool_approval", "reply.run"));
  });

  it("leaves an absent memory bound out and reads the result", async () => {
    const invoke = bridgeAnswering(memoryResult());
    const result = await readRuvekMemory("trip");
    await readRuvekMemory("trip", 0);
    expect(invoke.mock.calls.map((c) => c[1])).toEqual([{ input: { query: "trip" } }, { input: { query: "trip", maxResults: 0 } }]);
    expect(result.records[0]!.tags).toEqual(["travel"]);
    expect(result.receipt.receiptId).toBe("rcpt-1");
  });
});

// Regression: Providers read the snapshot to name the key chat runs on, and
// the route model change the core reports once was gone when the chat opened.
describe("the provider state read beside the chat", () => {
  it("keeps the model change the snapshot reported for the chat's next reading, once", async () => {
    const change = { from: "openai/gpt-4.1-mini", to: "gpt-5.4", provenByCheck: true };
    const invoke = bridgeAnswering(snapshot({ modelChange: change }));
    expect((await readRuvekProviderState()).provider).toBe("openai");
    invoke.mockImplementation(async () => snapshot());
    expect((await readRuvekRuntimeSnapshot()).modelChange).toEqual(change);
    expect((await readRuvekRuntimeSnapshot()).modelChange).toBeNull();
  });
});
