// The account's work-event ledger as the Zurirorer lane card uses it: the
// snapshot of one unit of work and the append of one event, with the replies
// checked against what the core promises.
import { flag, integer, optionalText, record, ShapeError, text, type Fields } from "./shape";
import { invoke } from "./talix";

export type EventKind =
  | "lifecycle_observed"
  | "observation_lost"
  | "observation_restored"
  | "interrupt_requested"
  | "interrupt_acknowledged"
  | "evidence_claimed"
  | "evidence_verdict"
  | "terminal_reported";

export const EVENT_KINDS: readonly EventKind[] = [
  "lifecycle_observed",
  "observation_lost",
  "observation_restored",
  "interrupt_requested",
  "interrupt_acknowledged",
  "evidence_claimed",
  "evidence_verdict",
  "terminal_reported",
];
export const LIFECYCLE_STATES = [
  "never_started",
  "active",
  "waiting",
  "blocked",
  "succeeded",
  "failed",
  "cancelled",
] as const;
export const TERMINAL_OUTCOMES = ["succeeded", "failed", "cancelled"] as const;
export const VERDICTS = ["verified", "rejected"] as const;

/** The display name of a wire name: "never_started" is "NeverStarted". */
export function displayName(wire: string): string {
  return wire
    .split("_")
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join("");
}

export interface TerminalReceipt {
  readonly receiptId: string;
  readonly eventId: string;
  readonly outcome: string;
  readonly summary: string;
  readonly proofHash: string;
}

export interface WorkSnapshot {
  readonly workId: string;
  readonly lifecycle: string;
  readonly evidence: string;
  readonly observation: string;
  readonly interruptRequested: boolean;
  readonly interruptAcknowledged: boolean;
  readonly lastLocalSequence: number;
  readonly lastEventId: string | null;
  readonly terminalReceipt: TerminalReceipt | null;
}

export interface RecordedEvent {
  readonly eventId: string;
  readonly localSequence: number;
  readonly kind: string;
  /** The event's detail, reason or summary as stored, after redaction. */
  readonly text: string | null;
  readonly redactionCount: number;
}

export interface AppendOutcome {
  readonly inserted: boolean;
  readonly event: RecordedEvent;
  readonly snapshot: WorkSnapshot;
}

/** One event as the form builds it: the kind and the fields it has. */
export interface EventDraft {
  readonly kind: EventKind;
  readonly state: string;
  readonly outcome: string;
  readonly verdict: string;
  readonly claimEventId: string;
  readonly cancelled: boolean;
  readonly text: string;
}

export function textFieldOf(kind: EventKind): "detail" | "reason" | "summary" {
  if (kind === "interrupt_requested") return "reason";
  if (kind === "evidence_claimed" || kind === "evidence_verdict" || kind === "terminal_reported") return "summary";
  return "detail";
}

/** The body the core reads; an empty optional detail or reason is left out. */
export function bodyOf(draft: EventDraft): Record<string, unknown> {
  const body: Record<string, unknown> = { type: draft.kind };
  if (draft.kind === "lifecycle_observed") body.state = draft.state;
  if (draft.kind === "terminal_reported") body.outcome = draft.outcome;
  if (draft.kind === "evidence_verdict") {
    body.verdict = draft.verdict;
    body.claim_event_id = draft.claimEventId;
  }
  if (draft.kind === "interrupt_acknowledged") body.cancelled = draft.cancelled;
  const field = textFieldOf(draft.kind);
  if (field === "summary" || draft.text !== "") body[field] = draft.text;
  return body;
}

function malformed(command: string): Error {
  return new Error(`The core answered ${command} with a value that is not what it promises.`);
}

function parseReceipt(value: unknown, where: string): TerminalReceipt | null {
  if (value === null || value === undefined) return null;
  const r = record(value, where);
  return {
    receiptId: text(r, "receiptId", where),
    eventId: text(r, "eventId", where),
    outcome: text(r, "outcome", where),
    summary: text(r, "summary", where),
    proofHash: text(r, "proofHash", where),
  };
}

function parseSnapshot(value: unknown, where: string): WorkSnapshot {
  const s: Fields = record(value, where);
  return {
    workId: text(s, "workId", where),
    lifecycle: text(s, "lifecycle", where),
    evidence: text(s, "evidence", where),
    observation: text(s, "observation", where),
    interruptRequested: flag(s, "interruptRequested", where),
    interruptAcknowledged: flag(s, "interruptAcknowledged", where),
    lastLocalSequence: integer(s, "lastLocalSequence", where),
    lastEventId: optionalText(s, "lastEventId", where),
    terminalReceipt: parseReceipt(s.terminalReceipt, `${where}.terminalReceipt`),
  };
}

function parseEvent(value: unknown, where: string): RecordedEvent {
  const e = record(value, where);
  const body = record(e.event, `${where}.event`);
  const kind = text(body, "type", `${where}.event`);
  const field = (EVENT_KINDS as readonly string[]).includes(kind) ? textFieldOf(kind as EventKind) : "detail";
  return {
    eventId: text(e, "eventId", where),
    localSequence: integer(e, "localSequence", where),
    kind,
    text: optionalText(body, field, `${where}.event`),
    redactionCount: integer(e, "redactionCount", where),
  };
}

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command);
    throw error;
  }
}

export function readWorkSnapshot(workId: string): Promise<WorkSnapshot> {
  return checked("read_zurirorer_work_snapshot", { workId }, (value) => parseSnapshot(value, "answer"));
}

export function appendWorkEvent(
  workId: string,
  idempotencyKey: string,
  actorId: string,
  draft: EventDraft,
): Promise<AppendOutcome> {
  const request = { workId, idempotencyKey, occurredAt: null, actorId, event: bodyOf(draft) };
  return checked("append_zurirorer_work_event", { request }, (value) => {
    const o = record(value, "answer");
    return {
      inserted: flag(o, "inserted", "answer"),
      event: parseEvent(o.event, "answer.event"),
      snapshot: parseSnapshot(o.snapshot, "answer.snapshot"),
    };
  });
}
