// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, choose, click, deferred, element, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { snapshot as ruvekSnapshot, summary } from "../testing/ruvek";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const DESKTOP = {
  scheduleId: "schedule.talix.one",
  ownerScope: "current-account",
  title: "Morning summary",
  capability: "ruvek.prompt",
  conversationId: "conversation.one",
  prompt: "Summarize my day",
  rrule: "FREQ=DAILY;BYHOUR=8",
  timeZone: "Etc/UTC",
  enabled: true,
  state: "active",
  source: "desktop",
  nextRunAt: "2026-01-06T08:00:00Z",
  lastRunAt: null,
  missedRunPolicy: "latest-only",
  revision: 1,
  blockedReason: null,
  createdAt: "2026-01-05T10:00:00Z",
  updatedAt: "2026-01-05T10:00:00Z",
};

const PHONE = {
  ...DESKTOP,
  scheduleId: "schedule.phone.one",
  title: "Synced schedule",
  capability: "continuity.metadata-only",
  conversationId: null,
  prompt: null,
  state: "blocked",
  source: "ondova",
  nextRunAt: null,
  blockedReason: "Synced schedule metadata has no executable capability, prompt, or conversation binding.",
};

const RUN = {
  runId: "schedule.run.one",
  scheduleId: DESKTOP.scheduleId,
  trigger: "manual",
  scheduledFor: "2026-01-05T10:01:00Z",
  attempt: 1,
  status: "failed",
  requestId: "scheduler.request.one",
  ruvekRunId: null,
  cancellationRequested: false,
  errorCode: "ruvek_run_incomplete",
  errorMessage: "The Ruvek run did not complete.",
  syncStatus: "not_attempted",
  syncReceiptId: null,
  startedAt: null,
  finishedAt: null,
  createdAt: "2026-01-05T10:01:00Z",
  updatedAt: "2026-01-05T10:01:00Z",
};

function snapshot(overrides: Record<string, unknown> = {}) {
  return {
    installedRuntime: true,
    activeAccount: true,
    ownerScope: "current-account",
    workerStatus: "ready",
    workerDetail: "Scheduler worker is active for the current account.",
    nextWakeAt: "2026-01-06T08:00:00Z",
    activeScheduleCount: 1,
    dueScheduleCount: 0,
    failedRunCount: 1,
    schedules: [DESKTOP, PHONE],
    runs: [RUN],
    supportedCapabilities: ["ruvek.prompt"],
    blockedCapabilities: ["research", "document.create", "external.action", "dizido.dispatch"],
    updatedAt: "2026-01-05T10:02:00Z",
    ...overrides,
  };
}

const RUVEK = {
  read_ruvek_runtime_snapshot: async () =>
    ruvekSnapshot({ conversations: [summary({ conversationId: "conversation.one", title: "Daily notes" })] }),
};

describe("Scheduled prompts", () => {
  it("shows the worker, the counts, phone schedules read-only and the runs with their codes", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument(), read_scheduler_snapshot: async () => snapshot(), ...RUVEK });
    const container = await renderArea("Scheduler");
    // Regression: "Worker ready", the state's code.
    expect(text(container, "#scheduler-worker")).toBe("Running: scheduled prompts start on time");
    expect(text(container, "#scheduler-detail")).toBe("Scheduler worker is active for the current account.");
    expect(text(container, "#scheduler-counts")).toBe("1 active, 0 due, 1 failed");
    expect(texts(container, ".schedules .schedule-title")).toEqual(["Morning summary", "Synced schedule (from the phone, read-only)"]);
    expect(element(container, `[data-schedule="${PHONE.scheduleId}"]`).querySelectorAll("button").length).toBe(0);
    // Regression: the runs had a column of the failures' codes
    // ("ruvek_run_incomplete"); the code is under the message's Details.
    expect(texts(container, ".schedule-runs .run-code")).toEqual(["ruvek_run_incomplete"]);
    expect(element(container, ".schedule-runs .run-code").closest("details")).not.toBeNull();
    expect(texts(container, ".schedule-runs th")).not.toContain("Code");
    expect(texts(container, ".schedule-runs .run-message")).toEqual(["The Ruvek run did not complete."]);
    expect(element<HTMLSelectElement>(container, "#schedule-capability").textContent).toContain(
      "Research a topic (stored, not run on this desktop)",
    );
  });

  // Regression: the capabilities showed as their ids ("document.create",
  // "dizido.dispatch"), a run's sync as "not_applicable", and conversations
  // that kept the default title were listed as the same words twice.
  it("says capabilities and sync in words and tells same-titled conversations apart", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_scheduler_snapshot: async () =>
        snapshot({ runs: [{ ...RUN, status: "completed", errorCode: null, errorMessage: null, syncStatus: "not_applicable" }] }),
      read_ruvek_runtime_snapshot: async () =>
        ruvekSnapshot({
          conversations: [
            summary({ conversationId: "c.1", title: "New Ruvek conversation", lastMessageAt: "2026-01-05T09:15:00.123Z" }),
            summary({ conversationId: "c.2", title: "New Ruvek conversation", lastMessageAt: null, createdAt: "2026-01-04T18:00:00Z" }),
            summary({ conversationId: "c.3", title: "Daily notes" }),
          ],
        }),
    });
    const container = await renderArea("Scheduler");
    const capabilities = texts(container, "#schedule-capability option");
    expect(capabilities).toEqual([
      "Send a prompt to Ruvek",
      "Research a topic (stored, not run on this desktop)",
      "Create a document (stored, not run on this desktop)",
      "Take an action outside TALIX OS (stored, not run on this desktop)",
      "Hand work to Dizido (stored, not run on this desktop)",
    ]);
    expect(texts(container, ".schedule-runs .run-sync")).toEqual(["Not synced: the phone does not share this conversation"]);
    expect(texts(container, "#schedule-conversation option").slice(1)).toEqual([
      "New Ruvek conversation · 2026-01-05 09:15 UTC",
      "New Ruvek conversation · 2026-01-04 18:00 UTC",
      "Daily notes",
    ]);
  });

  it("signed out, says the schedules are hidden and shows none", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_scheduler_snapshot: async () =>
        snapshot({
          activeAccount: false,
          ownerScope: null,
          workerStatus: "quarantined",
          workerDetail: "Schedules are hidden and idle until their owning account is authorized.",
          schedules: [],
          runs: [],
        }),
      ...RUVEK,
    });
    const container = await renderArea("Scheduler");
    expect(text(container, "#scheduler-detail")).toBe("Schedules are hidden and idle until their owning account is authorized.");
    expect(container.querySelector(".schedules")).toBeNull();
  });

  it("sends one key per Run now click and the same key for a click while the first is in flight", async () => {
    const first = deferred<unknown>();
    let calls = 0;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_scheduler_snapshot: async () => snapshot(),
      run_schedule_now: () => (++calls === 1 ? first.promise : Promise.resolve({ ...RUN, status: "queued" })),
      ...RUVEK,
    });
    const container = await renderArea("Scheduler");
    const run = () => element<HTMLButtonElement>(container, `[data-schedule="${DESKTOP.scheduleId}"] [data-action="run-now"]`);
    await click(run());
    await click(run());
    first.resolve({ ...RUN, status: "queued" });
    await settle();
    await click(run());
    const keys = callsOf(invoke, "run_schedule_now").map((c) => (c.input as { idempotencyKey: string }).idempotencyKey);
    expect(keys.length).toBe(3);
    expect(keys[1]).toBe(keys[0]);
    expect(keys[2]).not.toBe(keys[0]);
    expect(keys[0]).toMatch(/^[A-Za-z0-9.:_-]{8,128}$/);
  });

  it("creates a Ruvek prompt schedule from the form", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_scheduler_snapshot: async () => snapshot(),
      create_schedule: async () => DESKTOP,
      ...RUVEK,
    });
    const container = await renderArea("Scheduler");
    await type(element<HTMLInputElement>(container, "#schedule-title"), "Morning summary");
    await choose(element<HTMLSelectElement>(container, "#schedule-conversation"), "conversation.one");
    await type(element<HTMLTextAreaElement>(container, "#schedule-prompt"), "Summarize my day");
    // What it does is said in words, not as the capability's id.
    expect(texts(container, "#schedule-capability option")[0]).toBe("Send a prompt to Ruvek");
    expect(text(container, "#schedule-repeat-words")).toBe("Every day at 08:30 UTC");
    await choose(element<HTMLSelectElement>(container, "#schedule-repeat"), "minutes");
    expect(text(container, "#schedule-repeat-words")).toBe("Every 30 minutes");
    await click(button(container, "Save schedule"));
    expect(callsOf(invoke, "create_schedule")[0]).toEqual({
      input: {
        title: "Morning summary",
        capability: "ruvek.prompt",
        conversationId: "conversation.one",
        prompt: "Summarize my day",
        rrule: "FREQ=MINUTELY;INTERVAL=30",
        timeZone: "Etc/UTC",
        enabled: true,
      },
    });
  });

  // Regression: a save the core refused ("Ruvek prompt schedules require an
  // exact conversation.") was said at the top of the area, above what the
  // pane showed, so the click seemed to do nothing. It is said beside the
  // button, in the form, and the form keeps what was typed.
  it("says a refused save beside Save schedule", async () => {
    const refusal = "Ruvek prompt schedules require an exact conversation.";
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_scheduler_snapshot: async () => snapshot(),
      create_schedule: () => Promise.reject(refusal),
      ...RUVEK,
    });
    const container = await renderArea("Scheduler");
    await type(element<HTMLInputElement>(container, "#schedule-title"), "Morning summary");
    await click(button(container, "Save schedule"));
    expect(text(container, ".schedule-editor #schedule-save-error")).toBe(refusal);
    expect(container.querySelector("#scheduler-error")).toBeNull();
    expect(element<HTMLInputElement>(container, "#schedule-title").value).toBe("Morning summary");
  });

  // Regression: the repeat was a raw RFC 5545 field ("FREQ=DAILY;BYHOUR=8;BYMINUTE=30").
  it("writes the rule from the picker: every day at, every week on, every N minutes, or a typed rule", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_scheduler_snapshot: async () => snapshot(),
      create_schedule: async () => DESKTOP,
      ...RUVEK,
    });
    const container = await renderArea("Scheduler");
    const steps: Array<[string, () => Promise<void>, string, string]> = [
      ["daily time", async () => type(element(container, "#schedule-time"), "07:05"), "FREQ=DAILY;BYHOUR=7;BYMINUTE=5", "Every day at 07:05 UTC"],
      ["weekly", async () => choose(element<HTMLSelectElement>(container, "#schedule-repeat"), "weekly"), "FREQ=WEEKLY;BYDAY=MO;BYHOUR=7;BYMINUTE=5", "Every Monday at 07:05 UTC"],
      ["weekday", async () => choose(element<HTMLSelectElement>(container, "#schedule-weekday"), "FR"), "FREQ=WEEKLY;BYDAY=FR;BYHOUR=7;BYMINUTE=5", "Every Friday at 07:05 UTC"],
      ["minutes", async () => choose(element<HTMLSelectElement>(container, "#schedule-repeat"), "minutes"), "FREQ=MINUTELY;INTERVAL=30", "Every 30 minutes"],
      ["every 5", async () => type(element(container, "#schedule-minutes"), "5"), "FREQ=MINUTELY;INTERVAL=5", "Every 5 minutes"],
      ["typed", async () => {
        await choose(element<HTMLSelectElement>(container, "#schedule-repeat"), "custom");
        await type(element(container, "#schedule-rule"), "FREQ=HOURLY;INTERVAL=2");
      }, "FREQ=HOURLY;INTERVAL=2", "FREQ=HOURLY;INTERVAL=2"],
    ];
    // Each step is saved as the form then stands (a save clears the form, so the steps are replayed up to it).
    for (let last = 0; last < steps.length; last++) {
      await type(element<HTMLInputElement>(container, "#schedule-title"), "Check");
      await choose(element<HTMLSelectElement>(container, "#schedule-conversation"), "conversation.one");
      await type(element<HTMLTextAreaElement>(container, "#schedule-prompt"), "Look");
      for (const [, step] of steps.slice(0, last + 1)) await step();
      const [name, , rule, words] = steps[last]!;
      expect(text(container, "#schedule-repeat-words"), name).toBe(words);
      await click(button(container, "Save schedule"));
      expect((callsOf(invoke, "create_schedule").at(-1)!.input as { rrule: string }).rrule, name).toBe(rule);
    }
    // After a save the new form starts from the picker again, not from the typed rule.
    expect(element<HTMLSelectElement>(container, "#schedule-repeat").value).toBe("daily");
    // A listed schedule's rule reads in words too.
    expect(texts(container, ".schedules td[title]")).toContain("Every day at 08:00 UTC");
  });
});
