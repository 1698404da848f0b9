import { afterEach, describe, expect, it, vi } from "vitest";
import {
  createRuvekConversation,
  deleteRuvekSkill,
  exportRuvekSkills,
  malformedRuvekReplySentence,
  parseRuvekConversation,
  parseRuvekRuntimeSnapshot,
  saveRuvekMcpServer,
  updateRuvekRuntimeSettings,
} from "./ruvek";
import { conversation, mcpServer, message, run, snapshot } from "../testing/ruvek";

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
