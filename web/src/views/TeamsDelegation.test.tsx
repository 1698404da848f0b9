// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../bridge/talix";
import {
  bridgeAnswering,
  button,
  callsOf,
  choose,
  click,
  deferred,
  element,
  emitEvent,
  renderArea,
  settle,
  text,
  texts,
  type,
  unmount,
} from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";
import { DELEGATION_PROGRESS_EVENT } from "../bridge/teamsDelegation";

afterEach(unmount);

const CONSENT =
  "This dispatch starts delegated work on Build-Box with the reach of the account that launches it, and you have not " +
  "acknowledged that machine yet. Open Teams, read what a dispatched seat is allowed to do there and what each " +
  "dispatch command disables, then acknowledge it once before delegating to it.";

const ROLE = { roleId: "builder", title: "Builder", mission: "m", allowedActions: [], requiredProof: ["p"] };

function delegation(state: string, extra: Record<string, unknown> = {}) {
  return { taskId: "t1", agentId: "seat", title: "Old", state, ...extra };
}

function document(delegations: unknown[], snapshots: unknown[] = [], detail = "Idle") {
  return {
    schemaVersion: 1,
    activeTeamId: "team",
    intake: null,
    teams: [
      {
        teamId: "team",
        name: "Builders",
        packId: "p",
        orchestrator: { identityId: "velmarr", runtimeId: "claude-code", modelId: "m" },
        agents: [
          { agentId: "seat", name: "Ada", role: ROLE, runtimeId: "claude-code", runtimeLabel: "Claude Code", modelId: "sonnet", modelLabel: "Sonnet" },
        ],
        delegations,
        snapshots,
        execution: { connected: false, detail },
        createdAt: "c",
        updatedAt: "u",
      },
    ],
    outcomeLedger: { schemaVersion: 1, entries: [] },
    dispatchAuthorities: [],
    dispatchAcknowledgments: [{ schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt: "a" }],
  };
}

const SNAPSHOT = {
  snapshotId: "snapshot.1",
  teamId: "team",
  agentId: "seat",
  taskId: "t1",
  summary: { status: "done", outcome: "Built <b>it</b>", keyFindings: ["f1"], openQuestions: [] },
  receipts: [{ receiptId: "r1", kind: "file", label: "changed", locator: "https://example.invalid/x" }],
  createdAt: "2026-01-01T00:00:00.000Z",
};

const CATALOG = { models: [], checkedAt: "c", detail: "d" };

function attempt(outcome: string | null, reviews: unknown[] = []) {
  return {
    attemptId: "attempt.1",
    teamId: "team",
    agentId: "seat",
    taskId: "t1",
    runtimeKind: "claude-code",
    requestedModel: "sonnet",
    difficulty: "routine",
    assignedAt: "a",
    finish: outcome === null ? null : { outcome, finishedAt: "f", wallTimeMs: 1200, snapshotId: "snapshot.1", receiptCount: 1 },
    reviews,
  };
}

describe("Teams delegation", () => {
  // Regression: during a new run the headline still said the last delegated
  // work stopped without a snapshot and the older result stood under the
  // card as if it were this run's; a reply that could not be read printed
  // its sentence twice.
  it("speaks of the run under way, folds the earlier results and says a refusal once", async () => {
    const stopped = "The latest delegated work stopped without a verified snapshot. Review the blocked task before retrying.";
    const unreadable = "The seat's reply could not be read as a typed snapshot.";
    let stored: unknown = document([delegation("done")], [SNAPSHOT], stopped);
    const run = deferred<unknown>();
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => stored,
      execute_team_task: () => run.promise,
      read_team_performance: async () => [],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".team-detail")).toBe(stopped);
    expect(container.querySelector(".team-snapshots-earlier")).toBeNull();
    await type(element(container, ".seat textarea[name=instruction]"), "Build it");
    await click(button(container, "Run and wait"));
    expect(text(container, ".team-detail")).toBe("Delegated work is running now; its result shows here when it ends.");
    expect(element<HTMLDetailsElement>(container, ".team-snapshots-earlier").open).toBe(false);
    expect(text(container, ".team-snapshots-earlier summary")).toBe("Earlier results (1)");
    stored = document([delegation("blocked", { blockedReason: unreadable })], [SNAPSHOT], stopped);
    run.reject(unreadable);
    await settle();
    expect(text(container, ".team-detail")).toBe(stopped);
    const said = (container.querySelector(".seat")?.textContent ?? "").split(unreadable).length - 1;
    expect(said).toBe(1);
    // The run ended blocked: the older result stays under its label, never
    // plainly under the blocked card as if it were this run's.
    expect(text(container, ".team-snapshots-earlier summary")).toBe("Earlier results (1)");
    expect(container.querySelectorAll(".team-snapshot")).toHaveLength(1);
    expect(container.querySelector(".team-snapshots:not(.team-snapshots-earlier)")).toBeNull();
  });

  // Regression: a seat stopped with "The runtime did not return a typed
  // snapshot… verify the runtime's headless command."
  it("says in plain words why a seat's result could not be read, the core's sentence under Details", async () => {
    const missing = "The runtime did not return a typed snapshot. Retry the task; if it repeats, verify the runtime's headless command.";
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => document([delegation("blocked", { blockedReason: missing })]),
      read_team_performance: async () => [],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".seat-reason .error-plain")).toBe(
      "The seat's tool finished without the result summary Teams asks for. Try the task again; if it happens again, check that the tool answers when you run it on its own in a terminal.",
    );
    expect(text(container, ".seat-reason details .error-original")).toBe(missing);
  });

  it("dispatches a seat's task and moves its badge by events, reading the document again after each", async () => {
    let stored: unknown = document([delegation("blocked", { blockedReason: "The worker stopped." })]);
    const reads = [] as Array<ReturnType<typeof deferred<unknown>>>;
    let readCount = 0;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      // The area's first read answers at once; the re-reads after events wait.
      read_teams_state: () => {
        readCount += 1;
        if (readCount === 1) return Promise.resolve(stored);
        const d = deferred<unknown>();
        reads.push(d);
        return d.promise;
      },
      dispatch_team_tasks: async () => {
        stored = document([delegation("assigned")]);
        return stored;
      },
      read_team_performance: async () => [],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".seat-badge")).toBe("blocked");
    expect(text(container, ".seat-reason")).toBe("The worker stopped.");
    expect(text(container, ".team-detail")).toBe("Idle");

    await type(element(container, ".seat textarea[name=instruction]"), "  Build the thing  ");
    await type(element(container, ".seat input[name=workingDirectory]"), "/srv/project");
    await choose(element(container, ".seat select[name=difficulty]"), "routine");
    await click(button(container, "Dispatch"));
    const [sent] = callsOf(invoke, "dispatch_team_tasks");
    const request = (sent!.requests as Array<Record<string, unknown>>)[0]!;
    expect(request).toMatchObject({
      teamId: "team",
      agentId: "seat",
      runtimeId: "claude-code",
      runtimeKind: "claude-code",
      runtimeLabel: "Claude Code",
      modelId: "sonnet",
      roleContract: ROLE,
      difficulty: "routine",
      instruction: "  Build the thing  ",
      taskTitle: "Build the thing",
      workingDirectory: "/srv/project",
      sshHost: null,
    });
    expect(String(request.taskId)).toMatch(/^task\./);
    expect(text(container, ".seat-badge")).toBe("assigned");

    // The event moves the badge before the document is read again.
    await emitEvent(DELEGATION_PROGRESS_EVENT, {
      teamId: "team", agentId: "seat", taskId: "t", state: "running", teamsState: {}, ledgerError: null,
    });
    expect(text(container, ".seat-badge")).toBe("running");
    expect(reads).toHaveLength(1);
    // The final event overtakes the running read: the document decides.
    await emitEvent(DELEGATION_PROGRESS_EVENT, {
      teamId: "team", agentId: "seat", taskId: "t", state: "done", teamsState: {}, ledgerError: "The outcome's agent no longer exists.",
    });
    expect(text(container, ".seat-badge")).toBe("done");
    expect(text(container, ".seat-ledger-error")).toBe("The outcome's agent no longer exists.");
    // The newer read answers first; the older one, answering last, is dropped.
    reads[1]!.resolve(document([delegation("done", { startedAt: "2026-01-01T00:00:00.000Z", finishedAt: "2026-01-01T00:00:07.000Z" })], [SNAPSHOT], "The latest delegated work returned a typed snapshot with its runtime-supplied receipts."));
    reads[0]!.resolve(document([delegation("running")]));
    await click(element(container, "#teams-performance-refresh"));
    expect(text(container, ".seat-elapsed")).toBe(" 7 s");
    expect(text(container, ".team-detail")).toBe(
      "The latest delegated work returned a typed snapshot with its runtime-supplied receipts.",
    );
  });

  it("shows snapshots as plain text and never as links", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => document([delegation("done")], [SNAPSHOT]),
      read_team_performance: async () => [],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".team-snapshot .snapshot-outcome")).toBe("Built <b>it</b>");
    expect(texts(container, ".team-snapshot .snapshot-receipts li")).toEqual(["file: changed (https://example.invalid/x)"]);
    expect(container.querySelector(".team-snapshot a, .team-snapshot b")).toBeNull();
  });

  it("runs and waits, and a consent refusal leads to that host's acknowledgment", async () => {
    let stored: Record<string, unknown> = document([delegation("done")]);
    const answers: Array<() => Promise<unknown>> = [
      async () => {
        throw new CommandError("execute_team_task", CONSENT);
      },
      async () => SNAPSHOT,
    ];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => stored,
      save_teams_state: async (args) => {
        stored = args.state as Record<string, unknown>;
        return stored;
      },
      execute_team_task: async () => answers.shift()!(),
      read_team_performance: async () => [],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    await type(element(container, ".seat textarea[name=instruction]"), "Look");
    await type(element(container, ".seat input[name=sshHost]"), " Build-Box ");
    await click(button(container, "Run and wait"));
    expect(text(container, ".seat-error")).toBe(CONSENT);
    await click(button(container, "Acknowledge Build-Box"));
    const [saved] = callsOf(invoke, "save_teams_state");
    const acks = (saved!.state as { dispatchAcknowledgments: Array<Record<string, unknown>> }).dispatchAcknowledgments;
    expect(acks.at(-1)).toMatchObject({ hostKey: "ssh:build-box", hostLabel: "Build-Box", sshHost: "Build-Box" });
    expect(container.querySelector(".seat-error")).toBeNull();
    await click(button(container, "Run and wait"));
    expect(callsOf(invoke, "execute_team_task")[1]!.request).toMatchObject({ sshHost: "Build-Box" });
    expect(text(container, ".seat .team-snapshot .snapshot-outcome")).toBe("Built <b>it</b>");
  });

  it("creates a team of one seat through the save command", async () => {
    let stored: Record<string, unknown> = { ...document([]), teams: [] };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => stored,
      save_teams_state: async (args) => {
        stored = args.state as Record<string, unknown>;
        return stored;
      },
      read_team_performance: async () => [],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".teams-none")).toBe("No teams yet.");
    await click(button(container, "New team"));
    await type(element(container, "#teams-new-team-form input[name=name]"), "Research");
    await type(element(container, "#teams-new-team-form input[name=seatName]"), "Grace");
    await type(element(container, "#teams-new-team-form input[name=modelId]"), "sonnet");
    // Regression: the role was prefilled with "Builder" as a value, so typing
    // appended to it; it is a placeholder, and an empty role is "Builder".
    const role = element<HTMLInputElement>(container, "#teams-new-team-form input[name=roleTitle]");
    expect(role.value).toBe("");
    expect(role.placeholder).toBe("Builder");
    await click(button(container, "Create team"));
    const [saved] = callsOf(invoke, "save_teams_state");
    const teams = (saved!.state as { teams: Array<Record<string, unknown>> }).teams;
    expect(teams).toHaveLength(1);
    expect(teams[0]).toMatchObject({ name: "Research", packId: "custom", orchestrator: { identityId: "velmarr" } });
    const seats = teams[0]!.agents as Array<Record<string, unknown>>;
    expect(seats[0]).toMatchObject({ name: "Grace", runtimeId: "claude-code", runtimeLabel: "Claude Code", modelId: "sonnet" });
    expect(JSON.stringify(teams[0])).toContain('"title":"Builder"');
    expect((teams[0]!.delegations as Array<Record<string, unknown>>)[0]).toMatchObject({ agentId: seats[0]!.agentId, state: "idle" });
    expect(text(container, ".team-name")).toBe("Research");
  });

  it("lists attempts and records a review that names the newest one it revises", async () => {
    const first = { reviewId: "review.1", reviewerId: "human:account.7", verdict: "accepted", evidence: ["ctest"], reviewedAt: "r" };
    let attempts: unknown[] = [attempt("candidate", [first])];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => document([delegation("done")]),
      read_team_performance: async () => attempts,
      review_team_attempt: async (args) => {
        const input = args.input as Record<string, unknown>;
        if (input.reviewerAuthoredCandidate) throw new CommandError("review_team_attempt", "The author cannot independently review this result.");
        attempts = [attempt("candidate", [first, { ...first, reviewId: "review.2", verdict: input.verdict, evidence: input.evidence }])];
        return attempts;
      },
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".attempt-outcome")).toBe("Finished, waiting for your review");
    expect(text(container, ".attempt-time")).toBe("1200 ms");
    // Regression: the review named its reviewer by the account's id ("human:account.7").
    expect(texts(container, ".attempt-review-entry")).toEqual(["accepted by you: ctest"]);
    await choose(element(container, ".attempt-review select[name=verdict]"), "rejected");
    await type(element(container, ".attempt-review textarea[name=evidence]"), "log line 4\n\nscreenshot");
    await click(element(container, ".attempt-review input[name=authored]"));
    await click(button(container, "Record review"));
    expect(text(container, ".attempt-review-error")).toBe("The author cannot independently review this result.");
    await click(element(container, ".attempt-review input[name=authored]"));
    await click(button(container, "Record review"));
    const sent = callsOf(invoke, "review_team_attempt").map((c) => c.input);
    expect(sent[1]).toEqual({
      attemptId: "attempt.1",
      verdict: "rejected",
      evidence: ["log line 4", "screenshot"],
      reviewerAuthoredCandidate: false,
      supersedesReview: "review.1",
    });
    expect(texts(container, ".attempt-review-entry")).toHaveLength(2);
  });

  // Regressions met in the window: the model was a free-text field (empty
  // gave the core's "fields must be present" sentence), a running seat kept
  // the last run's "blocked" reason, the waited result was printed twice and
  // the performance list read "unknown Claude Code…".
  it("offers the runtime's models for a new seat", async () => {
    let stored: Record<string, unknown> = { ...document([]), teams: [] };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => stored,
      save_teams_state: async (args) => {
        stored = args.state as Record<string, unknown>;
        return stored;
      },
      read_team_performance: async () => [],
      velmarr_models: async () => [
        { id: "claude-sonnet-5", label: "Sonnet 5", runtime: "claude-code", role: "fast implementation" },
        { id: "claude-opus-5", label: "Opus 5.5", runtime: "claude-code", role: "hard implementation" },
        { id: "gpt-5.6-terra", label: "GPT-5.6 Terra", runtime: "codex", role: "implementation" },
      ],
      team_model_catalog: async () => ({ models: [{ id: "gpt-local", label: "Local listing" }], checkedAt: "c", detail: "d" }),
    });
    const container = await renderArea("Teams");
    await click(button(container, "New team"));
    await settle();
    const form = element(container, "#teams-new-team-form");
    expect(form.querySelector("input[name=modelId]")).toBeNull();
    expect(texts(container, "#teams-new-team-form select[name=modelId] option")).toEqual([
      "Sonnet 5 (claude-sonnet-5)",
      "Opus 5.5 (claude-opus-5)",
    ]);
    // Nothing to refuse: the button waits for the names, and a model stands chosen.
    expect(button(container, "Create team").disabled).toBe(true);
    await choose(element(container, "#teams-new-team-form select[name=runtimeKind]"), "codex");
    expect(texts(container, "#teams-new-team-form select[name=modelId] option")).toEqual([
      "GPT-5.6 Terra (gpt-5.6-terra)",
      "Local listing (gpt-local)",
    ]);
    await choose(element(container, "#teams-new-team-form select[name=modelId]"), "gpt-local");
    await type(element(container, "#teams-new-team-form input[name=name]"), "Research");
    await type(element(container, "#teams-new-team-form input[name=seatName]"), "Grace");
    await click(button(container, "Create team"));
    const [saved] = callsOf(invoke, "save_teams_state");
    const seats = (saved!.state as { teams: Array<{ agents: Array<Record<string, unknown>> }> }).teams[0]!.agents;
    expect(seats[0]).toMatchObject({ runtimeId: "codex", modelId: "gpt-local" });
  });

  it("shows a running seat as running, its result once, and attempts in words", async () => {
    let stored: Record<string, unknown> = document([delegation("blocked", { blockedReason: "The worker stopped." })]);
    const run = deferred<unknown>();
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_teams_state: async () => stored,
      execute_team_task: () => run.promise,
      read_team_performance: async () => [attempt("unknown")],
      team_model_catalog: async () => CATALOG,
    });
    const container = await renderArea("Teams");
    expect(text(container, ".attempt-outcome")).toBe("Ended without a result it could read");
    expect(text(container, ".attempt-runtime")).toBe("Claude Code, sonnet, routine difficulty");
    await type(element(container, ".seat textarea[name=instruction]"), "Look");
    await click(button(container, "Run and wait"));
    expect(text(container, ".seat-badge")).toBe("running");
    expect(container.querySelector(".seat-reason")).toBeNull();
    stored = document([delegation("done")], [SNAPSHOT]);
    run.resolve(SNAPSHOT);
    await settle();
    expect(text(container, ".seat-badge")).toBe("done");
    expect(container.querySelectorAll(".team-snapshot")).toHaveLength(1);
  });

  it("renews a seat's elapsed time each second only while its delegation runs", async () => {
    const START = Date.parse("2026-01-01T00:00:00.000Z");
    const cases = [
      { name: "running", extra: { startedAt: "2026-01-01T00:00:00.000Z" }, ticking: true, before: " 5 s", after: " 8 s" },
      {
        name: "finished",
        extra: { startedAt: "2026-01-01T00:00:00.000Z", finishedAt: "2026-01-01T00:00:07.000Z" },
        ticking: false,
        before: " 7 s",
        after: " 7 s",
      },
      { name: "never started", extra: {}, ticking: false, before: null, after: null },
    ];
    for (const c of cases) {
      vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"], now: START + 5000 });
      try {
        bridgeAnswering({
          bootstrap_workspace: async () => workspaceDocument(),
          read_teams_state: async () => document([delegation(c.ticking ? "running" : "done", c.extra)]),
          read_team_performance: async () => [],
          team_model_catalog: async () => CATALOG,
        });
        const container = await renderArea("Teams");
        const elapsed = () => container.querySelector(".seat-elapsed")?.textContent ?? null;
        expect(elapsed(), c.name).toBe(c.before);
        // A clock that ticks with nothing moving re-renders the whole area every second.
        expect(vi.getTimerCount() > 0, c.name).toBe(c.ticking);
        await act(async () => {
          vi.advanceTimersByTime(3000);
        });
        await settle();
        expect(elapsed(), c.name).toBe(c.after);
      } finally {
        unmount();
        vi.useRealTimers();
      }
    }
  });
});

