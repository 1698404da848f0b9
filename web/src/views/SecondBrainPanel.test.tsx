// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { CommandError } from "../bridge/talix";
import { bridgeAnswering, button, callsOf, choose, click, deferred, element, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const DEFAULT_AUDIT = {
  automationId: "automation.second-brain-audit",
  name: "Second brain audit",
  kind: "audit",
  schedule: { kind: "manual" },
  scheduleLabel: "Only when you ask",
  enabled: true,
  catchUp: true,
  lastRunAt: null,
  lastOutcome: null,
  lastDetail: null,
  lastReportPath: null,
  lastScore: null,
  nextRunAt: null,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
};

function snapshot(overrides: Record<string, unknown> = {}) {
  return {
    automations: [DEFAULT_AUDIT],
    runs: [],
    cadence: {},
    vaultRootPath: "/home/me/vault",
    vaultReady: true,
    vaultDetail: "Reading /home/me/vault.",
    rubricVersion: "four-cs-v2-talix-1",
    reviewOptedIn: false,
    workerStatus: "watching",
    nextWakeAt: null,
    updatedAt: "2026-01-01T00:00:00Z",
    ...overrides,
  };
}

const AUDIT = {
  finalScore: 42,
  stage: "Foundation",
  sections: [{ id: "context", label: "Context", question: "q", subtotal: 12, max: 25, capReason: null }],
  criteria: [
    { id: "C1", section: "context", label: "Personalized operating context", checks: "c", state: "missing", points: 0, max: 5, evidence: "Not in the vault: context/about-me.md.", fix: "Say onboard me." },
  ],
  appliedCaps: ["Total capped at 49: One of the four Cs is below 10."],
  strengths: [],
  handoff: { criterionId: "C1", label: "Personalized operating context", evidence: "e", fix: "Say onboard me.", acceptance: "Re-run the audit and see C1 score 5 of 5: c" },
  narrativeIncluded: false,
  narrativeDetail: null,
  reportRelativePath: "audits/2026-01-01-audit.md",
  reportPath: "/home/me/vault/audits/2026-01-01-audit.md",
  spokenSummary: "Your second brain scores 42 out of 100, which is Foundation.",
};

const RUN = {
  runId: "automation-run-1",
  automationId: DEFAULT_AUDIT.automationId,
  automationName: "Second brain audit",
  trigger: "manual",
  scheduledFor: null,
  startedAt: "2026-01-01T00:00:00Z",
  finishedAt: "2026-01-01T00:00:01Z",
  outcome: "succeeded",
  detail: AUDIT.spokenSummary,
  reportPath: AUDIT.reportRelativePath,
  score: 42,
};

describe("Second brain", () => {
  it("shows the status, runs the audit with Running… until the reply, and shows score, stage, criteria and hand-off", async () => {
    const reply = deferred<unknown>();
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_second_brain_automations: async () => snapshot(),
      run_second_brain_automation: () => reply.promise,
      append_second_brain_narrative: async () => AUDIT.reportPath,
    });
    const container = await renderArea("Scheduler");
    // Regression: the state read as its code ("watching").
    expect(text(container, "#second-brain-worker")).toBe("Watching the vault for changes");
    expect(text(container, "#second-brain-vault")).toBe("Reading /home/me/vault.");
    expect(text(container, "#second-brain-next-wake")).toBe("Nothing scheduled");
    // Regression: the rubric's version id stood among the status lines.
    expect(element(container, "#second-brain-rubric-version").closest("details")).not.toBeNull();
    expect(element(container, ".second-brain-status").textContent).not.toContain("four-cs-v2-talix-1");
    await type(element<HTMLTextAreaElement>(container, "#sb-run-narrative"), "It is coming along.");
    await click(button(container, "Run now"));
    expect(button(container, "Running…").disabled).toBe(true);
    expect(callsOf(invoke, "run_second_brain_automation")[0]).toEqual({
      input: { automationId: DEFAULT_AUDIT.automationId, narrative: "It is coming along." },
    });
    reply.resolve({ run: RUN, audit: AUDIT, snapshot: snapshot({ runs: [RUN], automations: [{ ...DEFAULT_AUDIT, lastOutcome: "succeeded", lastScore: 42 }] }) });
    await settle();
    expect(text(container, "#second-brain-score")).toBe("42");
    expect(text(container, "#second-brain-stage")).toBe("Foundation");
    expect(texts(container, ".second-brain-criteria .criterion-evidence")).toEqual(["Not in the vault: context/about-me.md."]);
    expect(text(container, ".second-brain-caps")).toBe("Total capped at 49: One of the four Cs is below 10.");
    expect(text(container, ".second-brain-handoff")).toContain("C1 — Personalized operating context");
    expect(texts(container, ".second-brain-history .run-outcome")).toEqual(["succeeded"]);
    expect(text(container, "#second-brain-notice")).toBe(AUDIT.spokenSummary);

    await type(element<HTMLTextAreaElement>(container, "#sb-add-narrative"), "Steady work.");
    await click(button(container, "Add narrative"));
    expect(callsOf(invoke, "append_second_brain_narrative")[0]).toEqual({
      input: { reportRelativePath: "audits/2026-01-01-audit.md", narrative: "Steady work." },
    });
    expect(text(container, "#second-brain-notice")).toBe(`The narrative is in ${AUDIT.reportPath}.`);
  });

  it("saves a weekly automation from the editor and shows the core's refusal to delete the audit", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_second_brain_automations: async () => snapshot(),
      save_second_brain_automation: async () => snapshot(),
      delete_second_brain_automation: async () => {
        throw new CommandError("delete_second_brain_automation", "The audit itself stays. Set its schedule to \"Only when you ask\" to stop it running.");
      },
    });
    const container = await renderArea("Scheduler");
    await type(element<HTMLInputElement>(container, "#sb-name"), "Weekly review");
    await choose(element<HTMLSelectElement>(container, "#sb-kind"), "conversation-review");
    await choose(element<HTMLSelectElement>(container, "#sb-weekday"), "4");
    await type(element<HTMLInputElement>(container, "#sb-hour"), "18");
    await type(element<HTMLInputElement>(container, "#sb-minute"), "30");
    await click(button(container, "Save automation"));
    expect(callsOf(invoke, "save_second_brain_automation")[0]).toEqual({
      input: {
        automationId: null,
        name: "Weekly review",
        kind: "conversation-review",
        schedule: { kind: "weekly", weekday: 4, hour: 18, minute: 30 },
        enabled: true,
        catchUp: true,
      },
    });
    await click(button(container, "Delete"));
    expect(text(container, "#second-brain-error")).toContain("The audit itself stays.");
  });

  it("records the review consent in Settings", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_second_brain_automations: async () => snapshot(),
      set_second_brain_review_consent: async (args) =>
        snapshot({ reviewOptedIn: (args.input as { optedIn: boolean }).optedIn }),
    });
    const container = await renderArea("Settings");
    const box = element<HTMLInputElement>(container, "#second-brain-consent");
    expect(box.checked).toBe(false);
    await click(box);
    expect(callsOf(invoke, "set_second_brain_review_consent")[0]).toEqual({ input: { optedIn: true } });
    expect(element<HTMLInputElement>(container, "#second-brain-consent").checked).toBe(true);
  });
});
