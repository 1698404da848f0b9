// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { AgentProfile } from "../bridge/commands";
import { bridgeAnswering, button, callsOf, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { AGENT_REMOTE, MACHINE_BUILD, receipt, workspaceDocument } from "../testing/workspace";

const LOCAL_CONSENT =
  "Sending this message runs this agent's configured command on this computer, with the reach of the account that " +
  "started TALIX, and you have not acknowledged this machine yet. Open Teams, read what a run started here is " +
  "allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";

const AGENT_LOCAL: AgentProfile = { ...AGENT_REMOTE, id: "agent-l", name: "Local", hostId: null };

afterEach(unmount);

describe("agent messages", () => {
  it("offers sudo only for an SSH machine with a stored password", async () => {
    const cases = [
      { name: "ssh with password", machines: [MACHINE_BUILD], agent: AGENT_REMOTE, offered: true },
      { name: "ssh without password", machines: [{ ...MACHINE_BUILD, sudoAccess: false }], agent: AGENT_REMOTE, offered: false },
      { name: "local machine", machines: [{ ...MACHINE_BUILD, sshHost: null }], agent: AGENT_REMOTE, offered: false },
      { name: "no machine", machines: [MACHINE_BUILD], agent: AGENT_LOCAL, offered: false },
    ];
    for (const c of cases) {
      bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument({ machines: c.machines, agents: [c.agent] }) });
      const container = await renderArea("Agents");
      await click(button(container, `Message ${c.agent.name}`));
      expect(container.querySelector("#agent-message-sudo") !== null, c.name).toBe(c.offered);
      unmount();
    }
  });

  it("sends the message with sudo and shows the run's output from its receipt", async () => {
    const proof =
      "target=build-host\nmode=remote runtime command with sudo\nstdout=line one\nline two\nstderr=warned";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ machines: [MACHINE_BUILD], agents: [AGENT_REMOTE] }),
      send_agent_message: async () =>
        workspaceDocument({
          machines: [MACHINE_BUILD],
          agents: [AGENT_REMOTE],
          receipts: [receipt(3, { action: "Send Agent Message", target: "Remote", result: "success", proof })],
        }),
    });
    const container = await renderArea("Agents");
    await click(button(container, "Message Remote"));
    await type(element<HTMLTextAreaElement>(container, "#agent-message-text"), "it's done");
    await click(element(container, "#agent-message-sudo"));
    await click(element(container, "#agent-message-send"));
    expect(callsOf(invoke, "send_agent_message")).toEqual([{ agentId: "agent-b", message: "it's done", allowSudo: true }]);
    expect(text(container, ".agent-message-result")).toBe("success");
    expect(text(container, ".agent-message-stdout")).toBe("line one\nline two");
    expect(text(container, ".agent-message-stderr")).toBe("warned");
  });

  it("links the consent sentence to Teams", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ agents: [AGENT_LOCAL] }),
      send_agent_message: async () => Promise.reject(LOCAL_CONSENT),
      read_teams_state: async () => Promise.reject("not in this test"),
    });
    const container = await renderArea("Agents");
    await click(button(container, "Message Local"));
    await click(element(container, "#agent-message-send"));
    expect(text(container, ".agent-message-sentence")).toBe(LOCAL_CONSENT);
    await click(element(container, "#agent-message-open-teams"));
    expect(text(container, "#area-title")).toBe("Teams");
  });

  it("shows no Teams link for other refusals", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ agents: [AGENT_LOCAL] }),
      send_agent_message: async () => Promise.reject("This agent does not have a message command configured."),
    });
    const container = await renderArea("Agents");
    await click(button(container, "Message Local"));
    await click(element(container, "#agent-message-send"));
    expect(text(container, ".agent-message-sentence")).toBe("This agent does not have a message command configured.");
    expect(container.querySelector("#agent-message-open-teams")).toBeNull();
  });
});

describe("tool previews", () => {
  it("offers Preview for each allowed tool and shows the receipts as simulated", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      run_agent_tool_preview: async () =>
        workspaceDocument({
          receipts: [
            receipt(4, { action: "Preview Tool: Check Machine Status", target: "Ruvek", result: "native preview receipt recorded" }),
          ],
        }),
    });
    const container = await renderArea("Agents");
    expect(container.querySelectorAll(".seat-preview-tools button").length).toBe(3);
    await click(button(container, "Preview Check Machine Status for Ruvek"));
    expect(callsOf(invoke, "run_agent_tool_preview")).toEqual([{ seatId: "talix-ai", capabilityId: "machine.status.read" }]);
    expect(texts(container, ".seat-tool-receipts li")).toEqual([
      "Simulated Preview Tool: Check Machine Status native preview receipt recorded",
    ]);
  });
});
