// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { SESSION_EVENTS_EVENT } from "../bridge/velmarr";
import { bridgeAnswering, button, callsOf, click, deferred, element, emitEvent, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";
import { forgetVelmarrPlace } from "./velmarrPlace";

afterEach(() => {
  unmount();
  forgetVelmarrPlace();
});

const REFUSAL =
  "Velmarr would start a coding CLI on this computer for this turn, running with the reach of the account that " +
  "started TALIX, and you have not acknowledged this machine yet. Open Teams, read what a run started here is " +
  "allowed to do, and acknowledge this computer once. We ask once per machine and never ask again.";

const THREAD = {
  id: "ses-a",
  title: "Parser",
  projectPath: "/home/me/p",
  runtime: "claude-code",
  modelId: "claude-fable-5",
  status: "idle",
  updatedAt: 1,
  queuedCount: 0,
  workOrderCount: 0,
  backgroundJobCount: 1,
};

function answers(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  return bridgeAnswering({
    bootstrap_workspace: async () => workspaceDocument(),
    velmarr_list_sessions: async () => [THREAD],
    velmarr_transcript_page: async () => ({ events: [{ seq: 1, kind: "user_message", text: "hi" }], hasEarlier: false }),
    velmarr_events: async () => [],
    velmarr_list_queued_turns: async () => [],
    velmarr_list_work_orders: async () => [],
    velmarr_status: async () => ({ online: true, hud: "listening", activeModelId: "claude-fable-5", pendingModelId: null }),
    velmarr_system_headroom: async () => ({ ok: true, strained: false, detail: "Room for a run." }),
    velmarr_list_background_jobs: async () => [
      { id: "job-1", label: "build", command: "make", status: "running", exitCode: null },
      { id: "job-0", label: "lint", command: "make lint", status: "done", exitCode: 0 },
    ],
    ...extra,
  });
}

async function openThread() {
  const container = await renderArea("Velmarr");
  await click(element(container, '.velmarr-thread[data-session="ses-a"] button'));
  return container;
}

describe("velmarr composer", () => {
  // Regression: "Sent: the turn started." stayed beside the turn's failure.
  it("drops what became of a send once the turn it started has ended", async () => {
    let status = "idle";
    answers({
      velmarr_list_sessions: async () => [{ ...THREAD, status, backgroundJobCount: 0 }],
      velmarr_list_background_jobs: async () => [],
      velmarr_events: async () =>
        status === "failed" ? [{ seq: 2, kind: "turn_done", outcome: "error", summary: "claude-code exited with 1" }] : [],
      velmarr_submit_turn: async (args) => {
        status = "working";
        return { requestId: args.requestId, status: "started", queuedCount: 0 };
      },
    });
    const container = await openThread();
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "fix the lexer");
    await click(button(container, "Send"));
    await settle();
    expect(text(container, "#velmarr-send-result")).toBe("Sent: the turn started.");
    status = "failed";
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 2 });
    await settle();
    expect(element<HTMLElement>(container, "#velmarr-thread-status").dataset.status).toBe("failed");
    expect(container.querySelector("#velmarr-send-result")).toBeNull();
  });

  // A turn that starts and ends between two readings of the thread list is
  // never seen running; its send's line goes all the same.
  it("drops what became of a send when the thread at rest changed after the send", async () => {
    let thread = { ...THREAD, backgroundJobCount: 0 };
    answers({
      velmarr_list_sessions: async () => [thread],
      velmarr_list_background_jobs: async () => [],
      velmarr_submit_turn: async (args) => {
        thread = { ...thread, status: "idle", updatedAt: 5 };
        return { requestId: args.requestId, status: "started", queuedCount: 0 };
      },
    });
    const container = await openThread();
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "fix the lexer");
    await click(button(container, "Send"));
    await settle();
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 2 });
    await settle();
    expect(container.querySelector("#velmarr-send-result")).toBeNull();
  });

  it("sends each message under a new request id and shows what became of it", async () => {
    const words = ["started", "queued"];
    const invoke = answers({
      velmarr_submit_turn: async (args) => ({ requestId: args.requestId, status: words.shift(), queuedCount: 0 }),
    });
    const container = await openThread();
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "fix the lexer");
    await click(button(container, "Send"));
    expect(text(container, "#velmarr-send-result")).toBe("Sent: the turn started.");
    expect(element<HTMLElement>(container, "#velmarr-send-result").dataset.result).toBe("started");
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "and the parser");
    await click(element(container, "#velmarr-disposition-steer"));
    await click(button(container, "Send"));
    expect(text(container, "#velmarr-send-result")).toBe("Sent: it waits in the queue until the running turn ends.");
    const calls = callsOf(invoke, "velmarr_submit_turn");
    expect(calls.map((c) => [c.sessionId, c.text, c.disposition, c.attachments])).toEqual([
      ["ses-a", "fix the lexer", "queue", []],
      ["ses-a", "and the parser", "steer", []],
    ]);
    const ids = calls.map((c) => String(c.requestId));
    expect(ids[0]).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(ids[1]).not.toBe(ids[0]);
  });

  it("sends a failed submission again under its request id, so a stored one answers duplicate", async () => {
    const replies: ((args: Record<string, unknown>) => Promise<unknown>)[] = [
      () => Promise.reject("The Velmarr lane did not answer in time."),
      async (args) => ({ requestId: args.requestId, status: "duplicate", queuedCount: 1 }),
      async (args) => ({ requestId: args.requestId, status: "queued", queuedCount: 2 }),
      async (args) => ({ requestId: args.requestId, status: "queued", queuedCount: 3 }),
    ];
    const invoke = answers({ velmarr_submit_turn: (args) => replies.shift()!(args) });
    const container = await openThread();
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "fix the lexer");
    await click(button(container, "Send"));
    expect(text(container, "#velmarr-send-error")).toBe("The Velmarr lane did not answer in time.");
    await click(button(container, "Send"));
    expect(text(container, "#velmarr-send-result")).toBe("Already sent: this message was taken before and runs once.");
    // Once answered, the next submission has an identifier of its own, even
    // with the same words.
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "fix the lexer");
    await click(button(container, "Send"));
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "and the parser");
    await click(button(container, "Send"));
    const ids = callsOf(invoke, "velmarr_submit_turn").map((c) => String(c.requestId));
    expect(ids[1]).toBe(ids[0]);
    expect(new Set(ids).size).toBe(3);
  });

  it("shows the acknowledgement refusal with the way to Teams, and other refusals without it", async () => {
    const refusals = ["Velmarr session was not found.", REFUSAL];
    answers({ velmarr_submit_turn: () => Promise.reject(refusals.shift()) });
    const container = await openThread();
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "go");
    await click(button(container, "Send"));
    expect(text(container, "#velmarr-send-error")).toBe("Velmarr session was not found.");
    expect(container.querySelector("#velmarr-open-teams")).toBeNull();
    await click(button(container, "Send"));
    expect(text(container, "#velmarr-send-error")).toBe(REFUSAL);
    await click(button(container, "Open Teams"));
    expect(text(container, "#area-title")).toBe("Teams");
  });

  it("offers Stop only while the thread runs a turn or rests on jobs", async () => {
    const cases: [string, boolean][] = [
      ["idle", false],
      ["failed", false],
      ["working", true],
      ["resting", true],
    ];
    for (const [status, enabled] of cases) {
      answers({ velmarr_list_sessions: async () => [{ ...THREAD, status }] });
      const container = await openThread();
      expect(button(container, "Stop").disabled, status).toBe(!enabled);
      unmount();
      forgetVelmarrPlace();
    }
  });

  it("stops the thread and cancels a running job", async () => {
    const invoke = answers({
      velmarr_list_sessions: async () => [{ ...THREAD, status: "resting" }],
      velmarr_interrupt: async () => null,
      velmarr_cancel_background_job: async () => null,
    });
    const container = await openThread();
    expect(texts(container, ".velmarr-job-cancel")).toEqual(["Cancel"]);
    await click(button(container, "Stop"));
    expect(callsOf(invoke, "velmarr_interrupt")).toEqual([{ sessionId: "ses-a" }]);
    await click(button(container, "Cancel"));
    expect(callsOf(invoke, "velmarr_cancel_background_job")).toEqual([{ sessionId: "ses-a", jobId: "job-1" }]);
  });

  it("reads the new events of the shown conversation when the core announces them", async () => {
    const batches = [[{ seq: 2, kind: "assistant_message", text: "Hello" }, { seq: 3, kind: "turn_done", summary: "Turn complete" }]];
    const invoke = answers({ velmarr_events: async () => batches.shift() ?? [] });
    const container = await openThread();
    expect(callsOf(invoke, "velmarr_events")).toEqual([]);
    // Another thread's notice, and one for what is already shown, read nothing.
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-b", seq: 9 });
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 1 });
    expect(callsOf(invoke, "velmarr_events")).toEqual([]);
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 3 });
    expect(texts(container, ".velmarr-event-text")).toEqual(["hi", "Hello", "Turn complete"]);
    expect(callsOf(invoke, "velmarr_events")).toEqual([{ sessionId: "ses-a", afterSeq: 1 }]);
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 4 });
    expect(callsOf(invoke, "velmarr_events").at(-1)).toEqual({ sessionId: "ses-a", afterSeq: 3 });
    expect(texts(container, ".velmarr-event-text")).toEqual(["hi", "Hello", "Turn complete"]);
  });

  it("asks once more after a read when notices came during it, and never shows an event twice", async () => {
    const first = deferred<unknown>();
    const replies: Array<() => Promise<unknown>> = [
      () => first.promise,
      async () => [{ seq: 3, kind: "assistant_text", text: "Hello there", messageId: "m", streaming: false }],
    ];
    const invoke = answers({ velmarr_events: async () => replies.shift()!() });
    const container = await openThread();
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 2 });
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 3 });
    await emitEvent(SESSION_EVENTS_EVENT, { sessionId: "ses-a", seq: 3 });
    expect(callsOf(invoke, "velmarr_events")).toHaveLength(1);
    first.resolve([{ seq: 2, kind: "assistant_text", text: "Hello", messageId: "m", streaming: true }]);
    await settle();
    await settle();
    expect(callsOf(invoke, "velmarr_events")).toEqual([
      { sessionId: "ses-a", afterSeq: 1 },
      { sessionId: "ses-a", afterSeq: 2 },
    ]);
    expect(texts(container, ".velmarr-event-text")).toEqual(["hi", "Hello there"]);
  });

  it("keeps the message typed and the open thread across a visit to Teams, and offers the way back", async () => {
    answers({
      velmarr_submit_turn: () => Promise.reject(REFUSAL),
      read_teams_state: async () => ({
        schemaVersion: 1,
        teams: [],
        dispatchAuthorities: [],
        dispatchAcknowledgments: [],
      }),
      save_teams_state: async (args) => args.state,
      team_model_catalog: async () => ({ models: [], checkedAt: "2026-12-18T05:00:00.000Z", detail: "x" }),
    });
    const container = await openThread();
    await type(element<HTMLTextAreaElement>(container, "#velmarr-message"), "fix the lexer, please");
    await click(button(container, "Send"));
    await click(button(container, "Open Teams"));
    expect(container.querySelector("#teams-back-to-velmarr")).toBeNull();
    await click(button(container, "Acknowledge this computer"));
    await click(button(container, "Back to the Velmarr thread"));
    expect(text(container, "#area-title")).toBe("Velmarr");
    expect(text(container, "#velmarr-thread-title")).toBe("Parser");
    expect(element<HTMLTextAreaElement>(container, "#velmarr-message").value).toBe("fix the lexer, please");
    // Sent, the message is not kept for the next visit.
    answers({ velmarr_submit_turn: async (args) => ({ requestId: args.requestId, status: "started", queuedCount: 0 }) });
    await click(button(container, "Send"));
    await click(button(container, "Teams"));
    expect(container.querySelector("#teams-back-to-velmarr")).toBeNull();
    await click(button(container, "Velmarr"));
    expect(element<HTMLTextAreaElement>(container, "#velmarr-message").value).toBe("");
  });
});
