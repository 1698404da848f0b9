// The Teams delegation commands and event the interface uses: the teams and
// seats of the account's document as the view shows them, one task run and
// waited for (execute_team_task), a batch dispatched (dispatch_team_tasks)
// with its progress events, the attempt evidence (read_team_performance)
// and a review of one attempt. Answers are checked for the fields read.
import { list, optionalInteger, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";
import { parseTeamsDocument, malformedTeamsSentence, type TeamsDocument } from "./teams";

export const DELEGATION_PROGRESS_EVENT = "teams://delegation-progress";
/** How the core's consent refusal begins; the view then offers that host's acknowledgment. */
export const CONSENT_MESSAGE_START = "This dispatch starts delegated work on ";
export const RUNTIME_KINDS = ["claude-code", "codex", "grok-cli", "dizido"] as const;
export const DIFFICULTIES = ["unspecified", "routine", "standard", "complex"] as const;
export const VERDICTS = ["accepted", "rejected", "escaped-defect"] as const;

export interface Seat {
  readonly agentId: string;
  readonly name: string;
  readonly runtimeId: string;
  readonly runtimeLabel: string;
  readonly modelId: string;
  readonly role: Fields;
}

export interface Delegation {
  readonly taskId: string;
  readonly agentId: string;
  readonly title: string;
  readonly state: string;
  readonly assignedAt: string | null;
  readonly startedAt: string | null;
  readonly finishedAt: string | null;
  readonly blockedReason: string | null;
}

export interface Receipt {
  readonly receiptId: string;
  readonly kind: string;
  readonly label: string;
  readonly locator: string | null;
}

export interface Snapshot {
  readonly snapshotId: string;
  readonly agentId: string;
  readonly taskId: string;
  readonly status: string | null;
  readonly outcome: string;
  readonly keyFindings: readonly string[];
  readonly openQuestions: readonly string[];
  readonly receipts: readonly Receipt[];
  readonly createdAt: string;
}

export interface Team {
  readonly teamId: string;
  readonly name: string;
  readonly detail: string;
  readonly seats: readonly Seat[];
  readonly delegations: readonly Delegation[];
  readonly snapshots: readonly Snapshot[];
}

export interface Review {
  readonly reviewId: string;
  readonly reviewerId: string;
  readonly verdict: string;
  readonly evidence: readonly string[];
  readonly reviewedAt: string;
}

export interface Attempt {
  readonly attemptId: string;
  readonly teamId: string;
  readonly agentId: string;
  readonly taskId: string;
  readonly runtimeKind: string;
  readonly requestedModel: string;
  readonly difficulty: string;
  readonly assignedAt: string;
  readonly outcome: string | null;
  readonly wallTimeMs: number | null;
  readonly snapshotId: string | null;
  readonly reviews: readonly Review[];
}

export interface DelegationProgress {
  readonly teamId: string;
  readonly agentId: string;
  readonly taskId: string;
  readonly state: string;
  readonly ledgerError: string | null;
}

export interface TaskRequest {
  readonly teamId: string;
  readonly agentId: string;
  readonly taskId: string;
  readonly taskTitle: string;
  readonly runtimeId: string;
  readonly runtimeKind: string;
  readonly runtimeLabel: string;
  readonly modelId: string;
  readonly roleContract: Fields;
  readonly difficulty: string;
  readonly instruction: string;
  readonly workingDirectory: string;
  readonly sshHost: string | null;
}

function parseSnapshot(value: unknown, where: string): Snapshot {
  const r = record(value, where);
  const summary = record(r.summary, `${where}.summary`);
  return {
    snapshotId: text(r, "snapshotId", where),
    agentId: text(r, "agentId", where),
    taskId: text(r, "taskId", where),
    status: optionalText(summary, "status", where),
    outcome: text(summary, "outcome", where),
    keyFindings: list(summary, "keyFindings", where, textItem),
    openQuestions: list(summary, "openQuestions", where, textItem),
    receipts: list(r, "receipts", where, (v, w) => {
      const o = record(v, w);
      return { receiptId: text(o, "receiptId", w), kind: text(o, "kind", w), label: text(o, "label", w), locator: optionalText(o, "locator", w) };
    }),
    createdAt: text(r, "createdAt", where),
  };
}

/** The teams of a document as read, with their seats, delegations and snapshots. */
export function teamsOf(document: TeamsDocument): Team[] {
  return list(document.raw, "teams", "state", (t, where) => {
    const r = record(t, where);
    const execution = record(r.execution, `${where}.execution`);
    return {
      teamId: text(r, "teamId", where),
      name: text(r, "name", where),
      detail: text(execution, "detail", where),
      seats: list(r, "agents", where, (a, w) => {
        const o = record(a, w);
        return {
          agentId: text(o, "agentId", w),
          name: text(o, "name", w),
          runtimeId: text(o, "runtimeId", w),
          runtimeLabel: text(o, "runtimeLabel", w),
          modelId: text(o, "modelId", w),
          role: record(o.role, `${w}.role`),
        };
      }),
      delegations: list(r, "delegations", where, (d, w) => {
        const o = record(d, w);
        return {
          taskId: text(o, "taskId", w),
          agentId: text(o, "agentId", w),
          title: text(o, "title", w),
          state: text(o, "state", w),
          assignedAt: optionalText(o, "assignedAt", w),
          startedAt: optionalText(o, "startedAt", w),
          finishedAt: optionalText(o, "finishedAt", w),
          blockedReason: optionalText(o, "blockedReason", w),
        };
      }),
      snapshots: list(r, "snapshots", where, parseSnapshot),
    };
  });
}

export function parseAttempts(value: unknown): Attempt[] {
  if (!Array.isArray(value)) throw new ShapeError("attempts");
  return value.map((a, i) => {
    const where = `attempts[${i}]`;
    const r = record(a, where);
    const finish = r.finish === null || r.finish === undefined ? null : record(r.finish, `${where}.finish`);
    return {
      attemptId: text(r, "attemptId", where),
      teamId: text(r, "teamId", where),
      agentId: text(r, "agentId", where),
      taskId: text(r, "taskId", where),
      runtimeKind: text(r, "runtimeKind", where),
      requestedModel: text(r, "requestedModel", where),
      difficulty: text(r, "difficulty", where),
      assignedAt: text(r, "assignedAt", where),
      outcome: finish ? text(finish, "outcome", where) : null,
      wallTimeMs: finish ? optionalInteger(finish, "wallTimeMs", where) : null,
      snapshotId: finish ? optionalText(finish, "snapshotId", where) : null,
      reviews: list(r, "reviews", where, (v, w) => {
        const o = record(v, w);
        return {
          reviewId: text(o, "reviewId", w),
          reviewerId: text(o, "reviewerId", w),
          verdict: text(o, "verdict", w),
          evidence: list(o, "evidence", w, textItem),
          reviewedAt: text(o, "reviewedAt", w),
        };
      }),
    };
  });
}

export function parseProgress(value: unknown): DelegationProgress {
  const r = record(value, "progress");
  return {
    teamId: text(r, "teamId", "progress"),
    agentId: text(r, "agentId", "progress"),
    taskId: text(r, "taskId", "progress"),
    state: text(r, "state", "progress"),
    ledgerError: optionalText(r, "ledgerError", "progress"),
  };
}

async function checked<T>(command: string, answer: Promise<unknown>, parse: (value: unknown) => T): Promise<T> {
  const value = await answer;
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedTeamsSentence(command));
    throw error;
  }
}

export function executeTeamTask(request: TaskRequest): Promise<Snapshot> {
  return checked("execute_team_task", invoke("execute_team_task", { request }), (v) => parseSnapshot(v, "snapshot"));
}

export function dispatchTeamTasks(requests: readonly TaskRequest[]): Promise<TeamsDocument> {
  return checked("dispatch_team_tasks", invoke("dispatch_team_tasks", { requests }), parseTeamsDocument);
}

export function readTeamPerformance(): Promise<Attempt[]> {
  return checked("read_team_performance", invoke("read_team_performance"), parseAttempts);
}

export function reviewTeamAttempt(input: {
  attemptId: string;
  verdict: string;
  evidence: readonly string[];
  reviewerAuthoredCandidate: boolean;
  supersedesReview: string | null;
}): Promise<Attempt[]> {
  return checked("review_team_attempt", invoke("review_team_attempt", { input }), parseAttempts);
}

/** The request of one seat's task, as the dispatch form fills it. */
export function seatRequest(
  team: Team,
  seat: Seat,
  form: { instruction: string; workingDirectory: string; sshHost: string; difficulty: string },
  taskId: string,
): TaskRequest {
  const instruction = form.instruction.trim();
  const host = form.sshHost.trim();
  return {
    teamId: team.teamId,
    agentId: seat.agentId,
    taskId,
    taskTitle: [...instruction].slice(0, 60).join("") || "Task",
    runtimeId: seat.runtimeId,
    runtimeKind: seat.runtimeId,
    runtimeLabel: seat.runtimeLabel,
    modelId: seat.modelId,
    roleContract: seat.role,
    difficulty: form.difficulty,
    instruction: form.instruction,
    workingDirectory: form.workingDirectory.trim(),
    sshHost: host === "" ? null : host,
  };
}

/** The host key the core computes for a host ("local" for this computer). */
export function hostKey(sshHost: string | null): string {
  const host = (sshHost ?? "").trim();
  return host === "" ? "local" : `ssh:${host.toLowerCase()}`;
}

/** The document as read with an acknowledgment of one host added. */
export function withHostAcknowledgment(document: TeamsDocument, sshHost: string | null, acknowledgedAt: string): Fields {
  const current = Array.isArray(document.raw.dispatchAcknowledgments) ? document.raw.dispatchAcknowledgments : [];
  const host = (sshHost ?? "").trim();
  return {
    ...document.raw,
    dispatchAcknowledgments: [
      ...current,
      {
        schemaVersion: 1,
        hostKey: hostKey(host),
        hostLabel: host === "" ? "This computer" : host,
        sshHost: host === "" ? null : host,
        acknowledgedAt,
      },
    ],
  };
}

const RUNTIME_NAMES: Readonly<Record<string, string>> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  "grok-cli": "Grok CLI",
  dizido: "Dizido",
};

export function runtimeName(kind: string): string {
  return RUNTIME_NAMES[kind] ?? kind;
}

/** The document as read with one new team of one seat added (and made active). */
export function withNewTeam(
  document: TeamsDocument,
  form: { name: string; seatName: string; runtimeKind: string; modelId: string; roleTitle: string },
  ids: { teamId: string; agentId: string },
  now: string,
): Fields {
  const teams = Array.isArray(document.raw.teams) ? document.raw.teams : [];
  const seatName = form.seatName.trim();
  const roleTitle = form.roleTitle.trim();
  const roleId = roleTitle.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "analyst";
  const team = {
    teamId: ids.teamId,
    name: form.name.trim(),
    packId: "custom",
    orchestrator: { identityId: "velmarr", runtimeId: form.runtimeKind, modelId: form.modelId.trim() },
    agents: [
      {
        agentId: ids.agentId,
        name: seatName,
        role: {
          roleId,
          title: roleTitle,
          mission: `Carry out the delegated task as the team's ${roleTitle}.`,
          allowedActions: ["read the working folder", "run commands there"],
          requiredProof: ["a typed snapshot with receipts"],
        },
        runtimeId: form.runtimeKind,
        runtimeLabel: runtimeName(form.runtimeKind),
        modelId: form.modelId.trim(),
        modelLabel: form.modelId.trim(),
      },
    ],
    delegations: [{ taskId: "none", agentId: ids.agentId, title: "No task yet", state: "idle" }],
    snapshots: [],
    execution: { connected: false, detail: "No delegated work yet." },
    rooms: [],
    synthesis: null,
    proposal: null,
    createdAt: now,
    updatedAt: now,
  };
  return { ...document.raw, activeTeamId: ids.teamId, teams: [...teams, team] };
}

export function isFinished(state: string): boolean {
  return state === "done" || state === "blocked";
}

/** Whole seconds between two stamps, or to now while the second is missing. */
export function elapsedSeconds(startedAt: string | null, finishedAt: string | null, now: number): number | null {
  if (startedAt === null) return null;
  const start = Date.parse(startedAt);
  const end = finishedAt === null ? now : Date.parse(finishedAt);
  if (Number.isNaN(start) || Number.isNaN(end) || end < start) return null;
  return Math.floor((end - start) / 1000);
}

