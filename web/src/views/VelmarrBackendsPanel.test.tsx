// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { EXECUTION_AVAILABILITY_EVENT } from "../bridge/velmarrBackends";
import { bridgeAnswering, button, callsOf, click, element, emitEvent, render, settle, text, texts, type, unmount } from "../testing/dom";
import { forgetFolds } from "./Fold";
import { VelmarrBackendsPanel } from "./VelmarrBackendsPanel";

afterEach(() => {
  unmount();
  forgetFolds();
});

const CAPABILITIES = {
  streamingDeltas: false,
  nativeThreadResume: true,
  interrupt: true,
  workingDirectory: true,
  usageReporting: true,
  permissionMode: "Approvals, sandbox and hook trust bypassed (--dangerously-bypass-approvals-and-sandbox)",
  gaps: ["Replies arrive complete."],
};

function connection(runtime: string, label: string, state: string, installed: boolean) {
  return {
    runtime,
    label,
    installed,
    authenticated: state === "ready",
    executionAvailable: state === "ready",
    ready: state === "ready",
    state,
    detail: `${label} is ${state}.`,
    connectLabel: installed ? `Sign in to ${label}` : `Install ${label} first`,
    terminalCommand: `${runtime} login`,
    verifyCommand: `${runtime} status`,
    agentPrompt: `Check ${label} in TALIX OS on this computer.`,
    availableModelIds: [],
    capabilities: CAPABILITIES,
  };
}

const LOCAL = {
  id: "local",
  label: "This computer",
  local: true,
  reachable: true,
  detail: "Runtimes installed on the PC running TALIX OS.",
  connections: [
    connection("claude-code", "Claude Code", "sign-in-required", true),
    connection("codex", "Codex", "ready", true),
    connection("grok-cli", "Grok CLI", "not-installed", false),
    connection("dizido", "Dizido", "sign-in-required", true),
  ],
};
const BOX = { id: "m1", label: "Box", sshHost: "box", local: false, reachable: false, detail: "box returned no runtime report.", connections: [] };
const POLICY = { dispatchEnabled: true, access: "full", memoryTest: false, excludedSources: [] };

function answers(overrides: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  return bridgeAnswering({
    velmarr_runtime_hosts: async () => [LOCAL, BOX],
    read_velmarr_execution_policy: async () => POLICY,
    velmarr_models: async () => [{ id: "claude-fable-5", label: "Fable 5.1", runtime: "claude-code", role: "orchestration · judgment" }],
    velmarr_usage: async () => [{ runtime: "codex", usedPercent: 30, remainingPercent: 70, windowLabel: "5h" }],
    ...overrides,
  });
}

describe("Velmarr back-ends panel", () => {
  it("shows each computer's runtimes with their commands, starts a sign-in and rechecks when told", async () => {
    const invoke = answers({ velmarr_connect_runtime: async () => null });
    const container = await render(<VelmarrBackendsPanel machines={[{ id: "m1", label: "Box", sshHost: "box" }]} />);
    await settle();
    expect(callsOf(invoke, "velmarr_runtime_hosts")).toEqual([{ machines: [{ id: "m1", label: "Box", sshHost: "box" }], force: false }]);
    expect(texts(container, ".velmarr-host h3")).toEqual(["This computer", "Box"]);
    expect(text(container, '[data-host="m1"] .velmarr-host-detail')).toBe("box returned no runtime report.");
    expect(texts(container, ".velmarr-runtime-state")).toEqual(["Sign in required", "Ready", "Not installed", "Sign in required"]);
    expect(text(container, '[data-runtime="codex"] .velmarr-terminal-command')).toBe("codex login");
    expect(text(container, '[data-runtime="codex"] .velmarr-runtime-gaps')).toBe("Replies arrive complete.");
    expect(text(container, '[data-runtime="codex"] .velmarr-agent-prompt')).toBe("Check Codex in TALIX OS on this computer.");
    // Only an installed, signed-out Claude Code, Codex or Grok CLI here offers a sign-in.
    expect(texts(container, ".velmarr-runtime button")).toEqual(["Sign in to Claude Code"]);
    await click(button(container, "Sign in to Claude Code"));
    expect(callsOf(invoke, "velmarr_connect_runtime")).toEqual([{ runtimeId: "claude-code" }]);
    await emitEvent(EXECUTION_AVAILABILITY_EVENT, { at: 1 });
    expect(callsOf(invoke, "velmarr_runtime_hosts").length).toBeGreaterThanOrEqual(3);
    await click(button(container, "Recheck"));
    expect(callsOf(invoke, "velmarr_runtime_hosts").at(-1)).toEqual({ machines: [{ id: "m1", label: "Box", sshHost: "box" }], force: true });
  });

  it("saves the permissions as edited and shows a refusal as the core words it", async () => {
    const saved: unknown[] = [];
    const refusals = ["Excluded sources must be absolute folder paths."];
    const invoke = answers({
      save_velmarr_execution_policy: async (args) => {
        saved.push(args.policy);
        const refusal = refusals.shift();
        if (refusal) throw refusal;
        return args.policy;
      },
    });
    const container = await render(<VelmarrBackendsPanel machines={[]} />);
    await settle();
    await click(element<HTMLInputElement>(container, 'input[name="memoryTest"]'));
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="excludedSources"]'), "relative\n");
    await click(button(container, "Save permissions"));
    expect(text(container, ".velmarr-policy-error")).toContain("Excluded sources must be absolute folder paths.");
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="excludedSources"]'), " /home/me/notes \n\n/srv/x");
    await click(button(container, "Save permissions"));
    expect(saved.at(-1)).toEqual({ dispatchEnabled: true, access: "full", memoryTest: true, excludedSources: ["/home/me/notes", "/srv/x"] });
    expect(text(container, ".velmarr-policy-saved")).toBe("Saved.");
    expect(callsOf(invoke, "read_velmarr_execution_policy").length).toBe(2);
  });

  it("lists the models and the quota rows", async () => {
    answers();
    const container = await render(<VelmarrBackendsPanel machines={[]} />);
    await settle();
    expect(texts(container, ".velmarr-models li")).toEqual(["Fable 5.1 · orchestration · judgment"]);
    expect(texts(container, ".velmarr-usage li")).toEqual(["codex: 70% remaining of 5h"]);
  });

  it("folds each part to its heading and a line that sums it up, all folded at first", async () => {
    answers({
      read_velmarr_execution_policy: async () => ({ ...POLICY, access: "workspace", memoryTest: true, excludedSources: ["/home/me/a"] }),
      velmarr_native_skills: async () => [{ id: "audit", name: "Audit", enabled: true }, { id: "brevity", name: "Brevity", enabled: false }].map(
        (s) => ({ ...s, source: "talix-native", managedBy: "agent", triggerDescription: "", doctrineVersion: "1", doctrineHash: "h",
          doctrinePath: `/w/${s.id}`, markdown: "", connectedRuntimes: [], routingSummary: "", usageSummary: [] }),
      ),
    });
    const container = await render(<VelmarrBackendsPanel machines={[{ id: "m1", label: "Box", sshHost: "box" }]} />);
    await settle();
    const folds = [...container.querySelectorAll<HTMLDetailsElement>("details.fold")];
    expect(folds.map((f) => [f.querySelector(".fold-title")?.textContent, f.querySelector(".fold-summary")?.textContent])).toEqual([
      ["Runtimes", "This computer: Codex ready · Box: not reached"],
      ["Permissions", "Coding tools may start · This workspace · 1 hidden folder"],
      ["Models and usage", "1 model · codex 70% left"],
      ["Native skills", "1 of 2 on"],
      ["Chat with Velmarr", "Answered by Connected provider"],
    ]);
    expect(folds.every((f) => !f.open)).toBe(true);
    // The default model is chosen in the models' fold.
    expect(element(container, "#velmarr-models-fold .velmarr-model-picker h3").textContent).toBe("Default model");
  });
});
