// @vitest-environment jsdom
import { CONVERSATION_PAGE_TURNS, forgetOpenConversation } from "./ruvek/RuvekChat";
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, choose, click, deferred, element, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { conversation, mcpServer, message, providerModel, run, settings, skill, snapshot, summary, toolSpec } from "../testing/ruvek";

// A sentence from the core that looks like markup must stay text.
const HOSTILE = 'Provider said <img src=x onerror="window.pwned=1"><b>no</b>';

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

// The section buttons by id: the frame's own navigation has a "Skills" area too.
async function openSection(container: HTMLElement, section: "settings" | "tools" | "skills" | "mcp") {
  await click(element(container, `#ruvek-section-${section}`));
}

function noMarkupFrom(container: HTMLElement) {
  expect(container.querySelector("img")).toBeNull();
  expect(container.querySelector("main b")).toBeNull();
  expect((globalThis as { pwned?: unknown }).pwned).toBeUndefined();
}

describe("Ruvek area", () => {
  it("shows the snapshot's refusal verbatim and reads it again on request", async () => {
    let answer: () => Promise<unknown> = () => Promise.reject(HOSTILE);
    const invoke = bridgeAnswering({ read_ruvek_runtime_snapshot: () => answer() });
    const container = await renderArea("Ruvek");
    expect(text(container, "#ruvek-snapshot-error")).toBe(HOSTILE);
    noMarkupFrom(container);
    answer = async () => snapshot();
    await click(button(container, "Try again"));
    expect(callsOf(invoke, "read_ruvek_runtime_snapshot")).toHaveLength(2);
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans"]);
  });
});

describe("Ruvek conversations", () => {
  const stored = conversation({
    messages: [
      message({ messageId: "m1", runId: "run-done", content: "Plan a trip" }),
      message({ messageId: "m2", runId: "run-done", role: "assistant", content: "<script>window.pwned=2</script>Lisbon" }),
      message({ messageId: "m3", runId: "run-failed", content: "And then?" }),
      message({ messageId: "m4", runId: "run-live", content: "Book it" }),
    ],
    runs: [
      run({ runId: "run-done", status: "completed", exitReason: "final_answer" }),
      run({ runId: "run-failed", status: "failed", exitReason: "provider_error", errorCode: "provider_error", errorMessage: HOSTILE }),
      run({ runId: "run-live", status: "running" }),
    ],
  });

  it("renders the stored turns and each run's status, exit reason and error as plain text", async () => {
    const invoke = bridgeAnswering({ read_ruvek_runtime_snapshot: async () => snapshot(), read_ruvek_conversation: async () => stored });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    expect(callsOf(invoke, "read_ruvek_conversation")).toEqual([{ conversationId: "conv-1", turns: CONVERSATION_PAGE_TURNS }]);
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a trip", "<script>window.pwned=2</script>Lisbon", "And then?", "Book it"]);
    // The completed run has nothing to say but its Details, so it draws no card.
    expect(texts(container, ".ruvek-run-status")).toEqual(["failed", "running"]);
    expect(texts(container, ".ruvek-run-exit")).toEqual(["provider_error"]);
    expect(texts(container, ".ruvek-run-error")).toEqual([`provider_error: ${HOSTILE}`]);
    expect(container.querySelector("main script")).toBeNull();
    noMarkupFrom(container);
    // Only the run still going can be cancelled.
    expect(container.querySelectorAll(".ruvek-run-cancel")).toHaveLength(1);
    expect(element(container, '[data-run-id="run-live"] .ruvek-run-cancel')).toBeTruthy();
  });

  it("cancels an active run once however often Cancel is clicked, then reads the conversation again", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      read_ruvek_conversation: async () => stored,
      cancel_ruvek_run: () => pending.promise,
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    const cancel = element<HTMLButtonElement>(container, ".ruvek-run-cancel");
    await click(cancel);
    await click(cancel);
    expect(cancel.disabled).toBe(true);
    expect(callsOf(invoke, "cancel_ruvek_run")).toEqual([{ runId: "run-live" }]);
    pending.resolve(run({ runId: "run-live", status: "cancelling", cancellationRequested: true }));
    await settle();
    expect(callsOf(invoke, "read_ruvek_conversation")).toHaveLength(2);
    expect(callsOf(invoke, "cancel_ruvek_run")).toHaveLength(1);
  });

  it("shows a refused cancel verbatim", async () => {
    bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      read_ruvek_conversation: async () => stored,
      cancel_ruvek_run: () => Promise.reject(HOSTILE),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await click(element(container, ".ruvek-run-cancel"));
    expect(text(container, "#ruvek-run-run-live-error")).toBe(HOSTILE);
    noMarkupFrom(container);
  });

  it("makes a conversation with a blank title only when its first message is sent", async () => {
    const created = summary({ conversationId: "conv-2", title: "New Ruvek conversation" });
    let conversations = [summary()];
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ conversations }),
      create_ruvek_conversation: async () => {
        conversations = [created, ...conversations];
        return created;
      },
      read_ruvek_conversation: async ({ conversationId }) => conversation({ summary: conversationId === "conv-2" ? created : summary() }),
    });
    const container = await renderArea("Ruvek");
    // Regression: a conversation made without a title stayed "New Ruvek
    // conversation" in the list. Without a title none is made until the
    // first message, which names it.
    await type(element(container, "#ruvek-new-title"), "   ");
    await click(button(container, "New conversation"));
    expect(callsOf(invoke, "create_ruvek_conversation")).toEqual([]);
    expect(text(container, "#ruvek-new-conversation-hint")).toBe(
      "Type your first message below: the conversation starts with it and is named after it.",
    );
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans"]);
  });

  it("shows a conversation that cannot be read with the core's sentence", async () => {
    const sentence = "Unable to load Ruvek conversation: Query returned no rows";
    bridgeAnswering({ read_ruvek_runtime_snapshot: async () => snapshot(), read_ruvek_conversation: () => Promise.reject(sentence) });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    expect(text(container, "#ruvek-conversation-error")).toBe(sentence);
  });
});

describe("Ruvek settings and identity", () => {
  function answers(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
    return bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test"), providerModel("gpt-big")],
      update_ruvek_runtime_settings: async ({ input }) => settings(input as Record<string, unknown>),
      ...extra,
    });
  }

  it("saves a listed model with the limits and posture as numbers", async () => {
    const invoke = answers();
    const container = await renderArea("Ruvek");
    await openSection(container, "settings");
    expect(texts(container, "#ruvek-settings-model option")).toEqual(["GPT Test (gpt-test)", "gpt-big"]);
    // Regression: the provider read by its stored id, "Provider: openai".
    expect(text(container, "#ruvek-provider-line")).toBe("Provider: OpenAI (API key, verified)");
    expect(text(container, "#ruvek-settings-contextToolOutputChars-hint")).toBe("1000 to 64000");
    await choose(element(container, "#ruvek-settings-model"), "gpt-big");
    await type(element(container, "#ruvek-settings-maxContextMessages"), "80");
    await choose(element(container, "#ruvek-settings-posture"), "deny");
    await click(button(container, "Save settings"));
    const [call] = callsOf(invoke, "update_ruvek_runtime_settings");
    expect(call!.input).toEqual({ ...settings({ model: "gpt-big", maxContextMessages: 80, mutatingApprovalMode: "deny", updatedAt: undefined }), allowCustomModel: false });
    expect(text(container, "#ruvek-settings-done")).toBe("Settings saved.");
  });

  it("sends an unlisted id under Advanced custom model ID and shows the core's refusal verbatim", async () => {
    const refusal = "'my-model' is not available for openai with api_key authentication. Choose a listed model, or enable Advanced custom model ID to save an unlisted model.";
    const invoke = answers({ update_ruvek_runtime_settings: () => Promise.reject(refusal) });
    const container = await renderArea("Ruvek");
    await openSection(container, "settings");
    await click(element(container, "#ruvek-settings-custom"));
    expect(element<HTMLSelectElement>(container, "#ruvek-settings-model").disabled).toBe(true);
    await type(element(container, "#ruvek-settings-custom-model"), "my-model");
    await click(button(container, "Save settings"));
    const [call] = callsOf(invoke, "update_ruvek_runtime_settings");
    expect(call!.input).toMatchObject({ model: "my-model", allowCustomModel: true });
    expect(text(container, "#ruvek-settings-error")).toBe(refusal);
  });

  it("refuses a limit that is not a whole number without calling the core", async () => {
    const invoke = answers();
    const container = await renderArea("Ruvek");
    await openSection(container, "settings");
    await type(element(container, "#ruvek-settings-toolConcurrency"), "2.5");
    await click(button(container, "Save settings"));
    expect(text(container, "#ruvek-settings-local-error")).toBe("Tools running at once must be a whole number.");
    expect(callsOf(invoke, "update_ruvek_runtime_settings")).toEqual([]);
  });

  it("shows a model list the core refused, and still offers the stored model", async () => {
    answers({ list_ruvek_models: () => Promise.reject(HOSTILE) });
    const container = await renderArea("Ruvek");
    await openSection(container, "settings");
    expect(text(container, "#ruvek-models-error")).toBe(HOSTILE);
    expect(texts(container, "#ruvek-settings-model option")).toEqual(["gpt-test"]);
    noMarkupFrom(container);
  });

  it("saves the identity with blank optional fields left out", async () => {
    const invoke = answers({ update_ruvek_identity: async ({ input }) => ({ id: "ruvek", avatarUri: null, voice: null, createdAt: "", updatedAt: "", ...(input as object) }) });
    const container = await renderArea("Ruvek");
    await openSection(container, "settings");
    await type(element(container, "#ruvek-identity-name"), "Rue");
    await type(element(container, "#ruvek-identity-voice"), "alto");
    await click(button(container, "Save identity"));
    expect(callsOf(invoke, "update_ruvek_identity")).toEqual([{ input: { displayName: "Rue", voice: "alto", personality: "Calm and precise." } }]);
  });
});

describe("Ruvek tool registry", () => {
  it("sets enabled and allow/ask/deny per tool, one change at a time", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () =>
        snapshot({ toolRegistry: [toolSpec(), toolSpec({ toolId: "fs.write", displayName: "Write file", requiresApproval: true })] }),
      set_ruvek_tool_permission: () => pending.promise,
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "tools");
    // A tool without a stored permission shows its registry default.
    expect(element<HTMLSelectElement>(container, "#ruvek-tool-fs_write-mode").value).toBe("ask");
    const mode = element<HTMLSelectElement>(container, "#ruvek-tool-fs_read-mode");
    await choose(mode, "deny");
    expect(mode.disabled).toBe(true);
    await click(element(container, "#ruvek-tool-fs_read-enabled"));
    expect(callsOf(invoke, "set_ruvek_tool_permission")).toEqual([{ input: { toolId: "fs.read", enabled: true, approvalMode: "deny" } }]);
    pending.reject("Ruvek tool approval mode must be allow, ask, or deny");
    await settle();
    expect(mode.disabled).toBe(false);
    expect(text(container, "#ruvek-tool-fs_read-error")).toBe("Ruvek tool approval mode must be allow, ask, or deny");
  });

  // Regression: each tool showed its id under its name and its kind as
  // codes ("builtin, filesystem.read, risk low"); the codes are under Details.
  it("says each tool's kind in words, with its id under Details", async () => {
    bridgeAnswering({ read_ruvek_runtime_snapshot: async () => snapshot({ toolRegistry: [toolSpec()] }) });
    const container = await renderArea("Ruvek");
    await openSection(container, "tools");
    const row = element(container, '[data-tool-id="fs.read"]');
    expect(element(row, ".ruvek-tool-id").closest("details")).not.toBeNull();
    expect(text(row, ".ruvek-tool-kind")).toMatch(/^Built in, [a-z]+ risk$/);
    expect(text(row, ".ruvek-tool-kind")).not.toContain(".");
  });
});

describe("Ruvek skills", () => {
  it("saves a new skill without an id and its allowlist as a list", async () => {
    const invoke = bridgeAnswering({ read_ruvek_runtime_snapshot: async () => snapshot(), save_ruvek_skill: async () => skill() });
    const container = await renderArea("Ruvek");
    await openSection(container, "skills");
    await type(element(container, "#ruvek-skill-name"), "Release notes");
    await type(element(container, "#ruvek-skill-trigger"), "When asked");
    await type(element(container, "#ruvek-skill-markdown"), "# Steps");
    await type(element(container, "#ruvek-skill-allowlist"), "fs.read\n\n fs.write ");
    await click(button(container, "Save skill"));
    expect(callsOf(invoke, "save_ruvek_skill")).toEqual([
      { input: { name: "Release notes", triggerDescription: "When asked", markdown: "# Steps", toolAllowlist: ["fs.read", "fs.write"], enabled: true } },
    ]);
  });

  it("changes and deletes a stored skill by its id", async () => {
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ skills: [skill()] }),
      save_ruvek_skill: () => Promise.reject(HOSTILE),
      delete_ruvek_skill: async () => null,
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "skills");
    await click(button(container, "Change"));
    expect(element<HTMLInputElement>(container, "#ruvek-skill-name").value).toBe("Release notes");
    await click(button(container, "Save skill"));
    expect(callsOf(invoke, "save_ruvek_skill")[0]!.input).toMatchObject({ skillId: "ruvek.skill.1" });
    expect(text(container, "#ruvek-skill-error")).toBe(HOSTILE);
    noMarkupFrom(container);
    await click(button(container, "Delete"));
    expect(callsOf(invoke, "delete_ruvek_skill")).toEqual([{ skillId: "ruvek.skill.1" }]);
  });

  it("shows the export text and imports a pasted one, with the core's refusal verbatim", async () => {
    const exported = '{\n  "version": 1,\n  "skills": []\n}';
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      export_ruvek_skills: async () => exported,
      import_ruvek_skills: () => Promise.reject("A Ruvek skill with the same tool-safe name already exists"),
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "skills");
    await click(button(container, "Export skills"));
    expect(element<HTMLTextAreaElement>(container, "#ruvek-skills-exported").value).toBe(exported);
    await type(element(container, "#ruvek-skills-import-text"), exported);
    await click(button(container, "Import skills"));
    expect(callsOf(invoke, "import_ruvek_skills")).toEqual([{ payload: exported }]);
    expect(text(container, "#ruvek-skills-import-error")).toBe("A Ruvek skill with the same tool-safe name already exists");
  });
});

describe("Ruvek MCP servers", () => {
  const withSecrets = mcpServer({
    envKeys: ["API_TOKEN", "WORKSPACE_DIR"],
    status: "error",
    lastError: `MCP secret API_TOKEN is unavailable in the OS secure store ${HOSTILE}`,
    tools: [toolSpec({ toolId: "mcp.files.read", description: "<i>reads</i> a file", source: "mcp" })],
  });

  it("shows status, the redacted last error and the tools as plain text", async () => {
    bridgeAnswering({ read_ruvek_runtime_snapshot: async () => snapshot({ mcpServers: [withSecrets] }) });
    const container = await renderArea("Ruvek");
    await openSection(container, "mcp");
    expect(text(container, ".ruvek-mcp-status")).toBe("error");
    expect(text(container, ".ruvek-mcp-last-error")).toBe(withSecrets.lastError);
    expect(texts(container, ".ruvek-mcp-tools li")).toEqual(["mcp.files.read: <i>reads</i> a file"]);
    expect(container.querySelector("main i")).toBeNull();
    noMarkupFrom(container);
  });

  it("keeps one stored value, replaces another and adds a new one, never showing a value", async () => {
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ mcpServers: [withSecrets] }),
      save_ruvek_mcp_server: async () => withSecrets,
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "mcp");
    await click(button(container, "Change"));
    expect(text(container, "#ruvek-mcp-secrets-note")).toContain("secrets");
    // Stored values are never in the form: only their names and the choice.
    expect(container.querySelectorAll('.ruvek-env-stored input[type="password"]')).toHaveLength(0);
    await choose(element(container, '[aria-label="Value of API_TOKEN"]'), "replace");
    await type(element(container, '[aria-label="New value of API_TOKEN"]'), "s3cret");
    await click(button(container, "Add a variable"));
    await type(element(container, '[aria-label="Variable name"]'), "LOG_LEVEL");
    await type(element(container, '[aria-label="Variable value"]'), "debug");
    await click(button(container, "Save server"));
    expect(callsOf(invoke, "save_ruvek_mcp_server")).toEqual([
      {
        input: {
          serverId: "files",
          name: "Files",
          transport: "stdio",
          command: "npx",
          args: ["server-filesystem", "/tmp"],
          env: { API_TOKEN: "s3cret", LOG_LEVEL: "debug" },
          preserveEnvKeys: ["WORKSPACE_DIR"],
          enabled: true,
        },
      },
    ]);
  });

  it("drops a removed variable from both lists so the core deletes its secret", async () => {
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ mcpServers: [withSecrets] }),
      save_ruvek_mcp_server: async () => withSecrets,
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "mcp");
    await click(button(container, "Change"));
    await click(button(container, "Remove API_TOKEN"));
    await click(button(container, "Save server"));
    expect(callsOf(invoke, "save_ruvek_mcp_server")[0]!.input).toMatchObject({ env: {}, preserveEnvKeys: ["WORKSPACE_DIR"] });
  });

  it("saves an HTTP server with its URL only, and shows the core's refusal verbatim", async () => {
    const refusal = "HTTP MCP URL must be http(s) without embedded credentials";
    const invoke = bridgeAnswering({ read_ruvek_runtime_snapshot: async () => snapshot(), save_ruvek_mcp_server: () => Promise.reject(refusal) });
    const container = await renderArea("Ruvek");
    await openSection(container, "mcp");
    await type(element(container, "#ruvek-mcp-name"), "Remote");
    await type(element(container, "#ruvek-mcp-command"), "left over");
    await choose(element(container, "#ruvek-mcp-transport"), "http");
    expect(container.querySelector("#ruvek-mcp-command")).toBeNull();
    await type(element(container, "#ruvek-mcp-url"), "https://user:pw@mcp.example/");
    await click(button(container, "Save server"));
    expect(callsOf(invoke, "save_ruvek_mcp_server")).toEqual([
      { input: { name: "Remote", transport: "http", args: [], env: {}, preserveEnvKeys: [], url: "https://user:pw@mcp.example/", enabled: true } },
    ]);
    expect(text(container, "#ruvek-mcp-error")).toBe(refusal);
  });

  it("connects once however often Connect is clicked and shows the discovery's sentence", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ mcpServers: [mcpServer()] }),
      refresh_ruvek_mcp_server: () => pending.promise,
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "mcp");
    const connect = element<HTMLButtonElement>(container, ".ruvek-mcp-connect");
    await click(connect);
    await click(connect);
    expect(connect.disabled).toBe(true);
    expect(element<HTMLButtonElement>(container, ".ruvek-mcp-delete").disabled).toBe(true);
    expect(callsOf(invoke, "refresh_ruvek_mcp_server")).toEqual([{ serverId: "files" }]);
    pending.reject("Enable the MCP server before connecting");
    await settle();
    expect(connect.disabled).toBe(false);
    expect(text(container, "#ruvek-mcp-connect-files-error")).toBe("Enable the MCP server before connecting");
  });

  it("deletes a server by its id and reads the snapshot again", async () => {
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ mcpServers: [mcpServer()] }),
      delete_ruvek_mcp_server: async () => null,
    });
    const container = await renderArea("Ruvek");
    await openSection(container, "mcp");
    await click(element(container, ".ruvek-mcp-delete"));
    expect(callsOf(invoke, "delete_ruvek_mcp_server")).toEqual([{ serverId: "files" }]);
    expect(callsOf(invoke, "read_ruvek_runtime_snapshot")).toHaveLength(2);
  });
});
