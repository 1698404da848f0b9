// The permission requests agents made of Claude Code's and Codex's settings
// in this run of TALIX OS, as the core logs them: the answer each request
// got and, for a change that would let a runtime act without asking, the
// confirmation waiting for the user.
import { flag, integer, listOf, optionalText, record, ShapeError, text, type Fields } from "./shape";
import { invoke } from "./talix";

export const REQUESTS_COMMAND = "read_runtime_permission_requests";
export const REQUESTS_CHANGED_EVENT = "runtime-permissions://requests-changed";

export type ConfirmationState = "pending" | "confirmed" | "declined" | "expired";

export interface PermissionConfirmation {
  readonly id: string;
  readonly state: ConfirmationState;
  readonly expiresInSeconds: number;
}

export interface PermissionResult {
  readonly runtime: string;
  readonly status: string;
  /** The change as it would be written: setting name to value, null where the request leaves it alone. */
  readonly requested: Readonly<Record<string, unknown>>;
  readonly readback: Readonly<Record<string, unknown>> | null;
  readonly matches: boolean;
  readonly detail: string;
  readonly auditPath: string | null;
  readonly sessionReach: string;
  readonly sessionDetail: string;
}

export interface PermissionRequestCard {
  readonly id: string;
  readonly receivedAt: string;
  /** Who the agent said it is: nothing checks it. */
  readonly whoAsked: string;
  readonly result: PermissionResult;
  readonly confirmation: PermissionConfirmation | null;
}

const STATES: readonly ConfirmationState[] = ["pending", "confirmed", "declined", "expired"];

export function malformedRequestsSentence(command = REQUESTS_COMMAND): string {
  return `The core answered ${command} with a value that is not what it promises.`;
}

function settings(value: unknown, where: string): Record<string, unknown> {
  return { ...record(value, where) };
}

export function parsePermissionResult(value: unknown, where = "result"): PermissionResult {
  const o = record(value, where);
  const session = record(o.activeSession, `${where}.activeSession`);
  return {
    runtime: text(o, "runtime", where),
    status: text(o, "status", where),
    requested: settings(o.requested, `${where}.requested`),
    readback: o.readback === null ? null : settings(o.readback, `${where}.readback`),
    matches: flag(o, "matches", where),
    detail: text(o, "detail", where),
    auditPath: optionalText(o, "auditPath", where),
    sessionReach: text(session, "status", `${where}.activeSession`),
    sessionDetail: text(session, "detail", `${where}.activeSession`),
  };
}

function parseConfirmation(value: unknown, where: string): PermissionConfirmation | null {
  if (value === null) return null;
  const o: Fields = record(value, where);
  const state = text(o, "state", where);
  if (!STATES.includes(state as ConfirmationState)) throw new ShapeError(`${where}.state`);
  return { id: text(o, "id", where), state: state as ConfirmationState, expiresInSeconds: integer(o, "expiresInSeconds", where) };
}

export function parsePermissionRequests(value: unknown): PermissionRequestCard[] {
  const o = record(value, "answer");
  return listOf(o.requests, "answer.requests", (item, where) => {
    const card = record(item, where);
    return {
      id: text(card, "id", where),
      receivedAt: text(card, "receivedAt", where),
      whoAsked: text(card, "whoAsked", where),
      result: parsePermissionResult(card.result, `${where}.result`),
      confirmation: parseConfirmation(card.confirmation, `${where}.confirmation`),
    };
  });
}

async function checked<T>(command: string, parse: (value: unknown) => T, args: Record<string, unknown> = {}) {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedRequestsSentence(command));
    throw error;
  }
}

export function readPermissionRequests(): Promise<PermissionRequestCard[]> {
  return checked(REQUESTS_COMMAND, parsePermissionRequests);
}

export function confirmPermissionChange(confirmationId: string): Promise<PermissionResult> {
  return checked("confirm_runtime_permission_change", (v) => parsePermissionResult(v), { confirmationId });
}

export function declinePermissionChange(confirmationId: string): Promise<void> {
  return checked("decline_runtime_permission_change", (v) => {
    if (record(v, "answer").declined !== true) throw new ShapeError("answer.declined");
  }, { confirmationId });
}
