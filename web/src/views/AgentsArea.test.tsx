// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { AgentProfile, AppState } from "../bridge/commands";
import {
  bridgeAnswering,
  button,
  callsOf,
  choose,
  click,
  element,
  renderArea,
  text,
  texts,
  type,
  unmount,
} from "../testing/dom";
import { AGENT_REMOTE, receipt, workspaceDocument } from "../testing/workspace";
import { snapshot as ruvekSnapshot } from "../testing/ruvek";
import { POLICY_PREVIEW_SENTENCE } from "./AgentsArea";

const TRICKY = 'agents: UNIQUE constraint failed <agents.id> & "x"\nsecond line';

const GAMMA: AgentProfile = {
  id: "agent-0f",
  name: "Gamma",
  runtime: "codex",
  hostId: null,
  role: "reviewer",
  soulPath: null,
  workingDirectory: null,
  messageCommand: null,
  risk: "medium",
  status: "registered",
  updatedAt: "2026-02-02T00:00:00Z",
};

function input(container: HTMLElement, id: string) {
  return element<HTMLInputElement>(container, `#${id}`);
}

afterEach(unmount);

describe("agent profiles", () => {
  it("saves a new and an edited profile and shows the answered document", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      save_agent: async () => workspaceDocument({ agents: [GAMMA, AGENT_REMOTE] }),
    });
    const container = await renderArea("Agents");
    expect(texts(container, ".agent-list .agent-name")).toEqual(["Remote"]);

    await type(input(container, "agent-name"), "Gamma");
    await type(input(container, "agent-runtime"), "codex");
    await type(input(container, "agent-role"), "reviewer");
    await click(element(container, "#agent-save"));
    // A new profile has no id, and blank optional fields are left out.
    expect(callsOf(invoke, "save_agent")).toEqual([
      { input: { name: "Gamma", runtime: "codex", role: "reviewer", risk: "medium" } },
    ]);
    expect(texts(container, ".agent-list .agent-name")).toEqual(["Gamma", "Remote"]);
    expect(text(container, "#agent-saved")).toBe("Agent saved.");
    expect(input(container, "agent-name").value).toBe("");

    await click(button(container, "Edit Remote"));
    expect(element<HTMLSelectElement>(container, "#agent-host").value).toBe("machine-build");
    expect(input(container, "agent-message-command").value).toBe("send {message}");
    await type(input(container, "agent-soul-path"), "  ");
    await click(element(container, "#agent-save"));
    expect(callsOf(invoke, "save_agent")[1]).toEqual({
      input: {
        id: "agent-b",
        name: "Remote",
        runtime: "custom",
        hostId: "machine-build",
        role: "ops",
        workingDirectory: "/srv/b",
        messageCommand: "send {message}",
        risk: "high",
      },
    });
  });

  it("shows the core's refusal verbatim and keeps the document and the form", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      save_agent: () => Promise.reject(TRICKY),
    });
    const container = await renderArea("Agents");
    await type(input(container, "agent-name"), "Gamma");
    await click(element(container, "#agent-save"));
    expect(text(container, "#agent-error[role=alert]")).toBe(TRICKY);
    expect(container.querySelector("#agent-error agents\\.id")).toBeNull();
    expect(texts(container, ".agent-list .agent-name")).toEqual(["Remote"]);
    expect(input(container, "agent-name").value).toBe("Gamma");
  });
});

describe("agent files", () => {
  it("loads a file with where it lives and reports the newest receipt after a save", async () => {
    const failedSave = receipt(9, {
      action: "Save Agent File",
      target: "Remote",
      result: "failed",
      proof: "target=build-host\npath=/souls/b.md\nmode=remote file write\nstdout=\nstderr=Permission denied",
    });
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_agent_soul: async () => ({ content: "I keep the build green.\n", path: "/souls/b.md", source: "build-host" }),
      read_agent_file: async () => ({ content: "notes", path: "/srv/b/notes.md", source: "build-host" }),
      save_agent_soul: async () => workspaceDocument({ receipts: [failedSave, receipt(1)] }),
      save_agent_file: async () =>
        workspaceDocument({ receipts: [{ ...failedSave, id: "receipt-10", result: "success" }, failedSave] }),
    });
    const container = await renderArea("Agents");
    await click(button(container, "Files of Remote"));

    await click(button(container, "Load soul"));
    expect(callsOf(invoke, "read_agent_soul")).toEqual([{ agentId: "agent-b" }]);
    expect(element<HTMLTextAreaElement>(container, "#agent-file-content").value).toBe("I keep the build green.\n");
    expect(text(container, ".agent-file-loaded-path")).toBe("/souls/b.md");
    expect(text(container, ".agent-file-source")).toBe("build-host");

    await type(element<HTMLTextAreaElement>(container, "#agent-file-content"), "New soul");
    await click(button(container, "Save soul"));
    expect(callsOf(invoke, "save_agent_soul")).toEqual([{ agentId: "agent-b", content: "New soul" }]);
    expect(text(container, ".agent-file-receipt-action")).toBe("Save Agent File");
    expect(text(container, ".agent-file-receipt-result")).toBe("failed");
    expect(text(container, ".agent-file-receipt-proof")).toContain("stderr=Permission denied");

    await type(input(container, "agent-file-path"), " /srv/b/notes.md ");
    await click(button(container, "Load file"));
    expect(callsOf(invoke, "read_agent_file")).toEqual([{ agentId: "agent-b", path: " /srv/b/notes.md " }]);
    expect(text(container, ".agent-file-loaded-path")).toBe("/srv/b/notes.md");
    await click(button(container, "Save file"));
    expect(callsOf(invoke, "save_agent_file")).toEqual([{ agentId: "agent-b", path: " /srv/b/notes.md ", content: "notes" }]);
    expect(text(container, ".agent-file-receipt-result")).toBe("success");
  });

  it("shows a refused read or save verbatim", async () => {
    const cases = [
      { label: "read", command: "read_agent_soul", press: "Load soul", sentence: "This agent does not have a default file path configured." },
      { label: "save", command: "save_agent_file", press: "Save file", sentence: "Choose a file path to save." },
    ];
    for (const c of cases) {
      bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument(), [c.command]: () => Promise.reject(c.sentence) });
      const container = await renderArea("Agents");
      await click(button(container, "Files of Remote"));
      await click(button(container, c.press));
      expect(text(container, "#agent-file-error[role=alert]"), c.label).toBe(c.sentence);
      expect(container.querySelector("#agent-file-receipt"), c.label).toBeNull();
      unmount();
    }
  });
});

describe("seat tool policy", () => {
  function withPolicy(document: AppState, seatId: string, approvalMode: string, allowed: string[]): AppState {
    return {
      ...document,
      agentSeats: document.agentSeats.map((s) =>
        s.id === seatId
          ? { ...s, status: "ready", toolPolicy: { ...s.toolPolicy, approvalMode, allowedCapabilityIds: allowed } }
          : s,
      ),
    };
  }

  it("applies a preview, says it is one, and shows the seat as the core answered", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      save_agent_tool_policy: async () =>
        withPolicy(workspaceDocument(), "external-agent", "ask_each_time", ["memory.context.read", "productivity.todo.write"]),
    });
    const container = await renderArea("Agents");
    expect(text(container, ".policy-preview-note")).toBe(POLICY_PREVIEW_SENTENCE);
    const seat = element<HTMLElement>(container, "#seat-external-agent");
    expect(text(seat, ".seat-approval")).toBe("Approval required");

    await choose(element<HTMLSelectElement>(seat, "#seat-external-agent-mode"), "ask_each_time");
    // Ticked out of order, sent in the order of the capability list.
    await click(element(seat, "input[value='productivity.todo.write']"));
    await click(element(seat, "input[value='memory.context.read']"));
    await click(button(seat, "Apply policy preview"));
    expect(callsOf(invoke, "save_agent_tool_policy")).toEqual([
      {
        seatId: "external-agent",
        approvalMode: "ask_each_time",
        allowedCapabilityIds: ["memory.context.read", "productivity.todo.write"],
      },
    ]);
    expect(text(seat, ".seat-approval")).toBe("Ask each time");
    expect(text(seat, ".seat-status")).toBe("Ready");
    const ticked = [...seat.querySelectorAll<HTMLInputElement>("input[type=checkbox]:checked")].map((i) => i.value);
    expect(ticked).toEqual(["memory.context.read", "productivity.todo.write"]);
    // The other seat keeps its policy.
    expect(text(element(container, "#seat-talix-ai"), ".seat-approval")).toBe("Read tools without asking");
  });

  // Regression: the seats showed the core's words ("builtin_talix",
  // "needs_setup", "full_proof").
  it("says each seat's kind, status and receipts in words", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    const container = await renderArea("Agents");
    const talix = element<HTMLElement>(container, "#seat-talix-ai");
    expect(talix.querySelector(".seat-kind")?.getAttribute("data-kind")).toBe("builtin_talix");
    expect(text(talix, ".seat-kind")).toBe("Built into TALIX OS");
    expect(text(talix, ".seat-receipts")).toBe("Full record of every action");
    for (const seat of container.querySelectorAll(".seat .facts"))
      expect(seat.textContent).not.toMatch(/builtin_talix|needs_setup|full_proof/);
    // Regression: each allowed tool showed its id and risk code under its
    // name ("memory.context.read · read"); it says what the tool does.
    const tools = [...talix.querySelectorAll("label.check")].map((l) => [l.getAttribute("data-capability"), l.querySelector("small")?.textContent]);
    expect(tools).toEqual([
      ["memory.context.read", "Read Memory Context · only reads"],
      ["machine.status.read", "Check Machine Status · only reads"],
      ["productivity.todo.write", "Update Todos · makes changes"],
      ["ondova.sync.read", "Read Ondova Sync State · only reads"],
    ]);
  });

  // Regression: the built-in Ruvek seat said "Needs setting up" while Ruvek
  // answered, as its stored status is set once; it follows Ruvek's provider.
  it("says the built-in seat is ready when Ruvek's provider is, and what to do when not", async () => {
    const provider = (status: string, assistantAvailable: boolean) => ({
      configured: true,
      provider: "openai",
      method: "api_key",
      status,
      assistantAvailable,
      model: "gpt-5.1",
    });
    const cases = [
      { provider: provider("verified", true), shown: "Ready: Ruvek answers with OpenAI" },
      // A saved model server by its label, not its provider kind.
      { provider: { ...provider("legacy_verified", true), provider: "openai_compatible" }, shown: "Ready: Ruvek answers with Ollama" },
      { provider: { ...provider("verified", true), provider: "local", method: "local" }, shown: "Ready: Ruvek answers with the local model" },
      {
        provider: provider("stored_unverified", false),
        shown: "Needs setting up: connect a provider under Providers, or choose TALIX Core under Ruvek › Settings",
      },
    ];
    for (const c of cases) {
      bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument(),
        read_ruvek_runtime_snapshot: async () => ruvekSnapshot({ provider: c.provider }),
        list_openai_compatible_servers: async () => [
          { serverId: "s-1", label: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", hasKey: false, inUse: true, models: ["qwen2.5:7b"], images: [] },
        ],
      });
      const container = await renderArea("Agents");
      const talix = element<HTMLElement>(container, "#seat-talix-ai");
      expect(text(talix, ".seat-status"), c.provider.status).toBe(c.shown);
      expect(talix.querySelector(".seat-status")?.getAttribute("data-state")).toBe("needs_setup");
      expect(text(element(container, "#seat-external-agent"), ".seat-status")).toBe("Needs setting up");
      unmount();
    }
  });

  it("shows a refused policy change verbatim and keeps the seat", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      save_agent_tool_policy: () => Promise.reject(TRICKY),
    });
    const container = await renderArea("Agents");
    const seat = element<HTMLElement>(container, "#seat-talix-ai");
    await choose(element<HTMLSelectElement>(seat, "#seat-talix-ai-mode"), "disabled");
    await click(button(seat, "Apply policy preview"));
    expect(text(seat, "#seat-talix-ai-error[role=alert]")).toBe(TRICKY);
    expect(text(seat, ".seat-approval")).toBe("Read tools without asking");
  });
});
