import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  bootstrapWorkspace,
  malformedAgentFileSentence,
  malformedAppStateSentence,
  parseAppState,
  readAgentSoul,
  saveMachine,
  saveProject,
} from "./commands";
import { workspaceDocument } from "../testing/workspace";

// The core's own golden document, as its tests write it.
const GOLDEN = readFileSync(new URL("../../../tests/workspace/golden/app_state.json", import.meta.url), "utf8");

const scope = globalThis as { talix?: unknown };

function bridgeAnswering(answer: unknown) {
  const invoke = vi.fn(async () => answer);
  scope.talix = { invoke, listen: vi.fn(() => () => {}) };
  return invoke;
}

afterEach(() => {
  delete scope.talix;
});

describe("parseAppState", () => {
  it("reads the core's golden document", () => {
    // The snapshot file's layout; an answer carries its revision besides.
    const state = parseAppState({ ...JSON.parse(GOLDEN), revision: 1767225600000042 });
    expect(state.revision).toBe(1767225600000042);
    expect(state.rootPath).toBe("/workspace");
    expect(state.folders).toHaveLength(11);
    expect(state.account.signedIn).toBe(false);
    expect(state.account.accountId).toBeNull();
    expect(state.agentSeats.map((s) => [s.id, s.toolPolicy.approvalMode])).toEqual([
      ["talix-ai", "auto_read"],
      ["external-agent", "approval_required"],
    ]);
    expect(state.toolCapabilities.map((c) => c.id)).toContain("productivity.todo.write");
    expect(state.machines[0]).toMatchObject({ id: "machine-build", sshHost: "build-host", sudoAccess: true, tags: ["ci", "gpu"] });
    expect(state.agents[1]).toMatchObject({ id: "agent-b", hostId: "machine-build", soulPath: "/souls/b.md" });
    expect(state.projects[0]).toMatchObject({ id: "project-site", revision: 2, logoRef: null });
    expect(state.receipts.map((r) => r.id)).toEqual(["receipt-2", "receipt-1"]);
    expect(state.receipts[1]!.proof).toBe('mode=read-only markdown scan\noutputs="notes"\\é');
  });

  it("rejects a wrong answer with a sentence naming the command and the place", () => {
    const good = (): Record<string, unknown> => JSON.parse(JSON.stringify(workspaceDocument()));
    const cases: Array<{ label: string; value: unknown; where: string }> = [
      { label: "null", value: null, where: "the answer" },
      { label: "array", value: [], where: "the answer" },
      { label: "no root path", value: { ...good(), rootPath: undefined }, where: "AppState.rootPath" },
      { label: "no revision", value: { ...good(), revision: undefined }, where: "AppState.revision" },
      { label: "revision as text", value: { ...good(), revision: "7" }, where: "AppState.revision" },
      { label: "folder not text", value: { ...good(), folders: ["registry", 3] }, where: "AppState.folders[1]" },
      {
        label: "signed-in flag as text",
        value: { ...good(), account: { ...workspaceDocument().account, signedIn: "yes" } },
        where: "AppState.account.signedIn",
      },
      { label: "provider list", value: { ...good(), provider: [] }, where: "AppState.provider" },
      {
        label: "agent name number",
        value: { ...good(), agents: [{ ...workspaceDocument().agents[0], name: 5 }] },
        where: "AppState.agents[0].name",
      },
      {
        label: "seat policy list missing",
        value: (() => {
          const doc = good() as { agentSeats: Array<{ toolPolicy: Record<string, unknown> }> };
          delete doc.agentSeats[1]!.toolPolicy.allowedCapabilityIds;
          return doc;
        })(),
        where: "AppState.agentSeats[1].toolPolicy.allowedCapabilityIds",
      },
      {
        label: "revision as text",
        value: { ...good(), projects: [{ ...workspaceDocument().projects[0], revision: "2" }] },
        where: "AppState.projects[0].revision",
      },
      { label: "no receipts", value: { ...good(), receipts: undefined }, where: "AppState.receipts" },
    ];
    for (const c of cases) {
      expect(() => parseAppState(c.value, "save_agent"), c.label).toThrow(
        new Error(malformedAppStateSentence("save_agent", c.where)),
      );
    }
  });

  it("names the command that answered wrongly", async () => {
    bridgeAnswering({ rootPath: "/w" });
    await expect(bootstrapWorkspace()).rejects.toThrow(malformedAppStateSentence("bootstrap_workspace", "AppState.folders"));
    await expect(saveProject({ name: "n", kind: "k" })).rejects.toThrow(
      malformedAppStateSentence("save_project", "AppState.folders"),
    );
    bridgeAnswering({ content: "x", path: "/p" });
    await expect(readAgentSoul("agent-a")).rejects.toThrow(malformedAgentFileSentence("read_agent_soul"));
  });
});

describe("save inputs", () => {
  it("leaves absent optional keys out instead of sending them empty", async () => {
    const invoke = bridgeAnswering(workspaceDocument());
    await saveMachine({ name: "Box", role: "r", os: "linux", connectionMode: "local", tags: ["a"] });
    await saveProject({ id: " project-x ", name: "P", kind: "web", goalMd: undefined });
    expect(invoke.mock.calls).toEqual([
      ["save_machine", { input: { name: "Box", role: "r", os: "linux", connectionMode: "local", tags: ["a"] } }],
      ["save_project", { input: { id: " project-x ", name: "P", kind: "web" } }],
    ]);
  });
});
