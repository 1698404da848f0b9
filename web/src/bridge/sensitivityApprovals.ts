// The owner's queue of sensitivity approval requests: the command-line client
// asked to unseal a sensitive memory record or to remove a skill's sensitive
// mark, and only the owner decides here. The core announces each request
// with APPROVAL_REQUESTED_EVENT.
import { list, record, ShapeError, text } from "./shape";
import { invoke } from "./talix";

export const APPROVAL_REQUESTED_EVENT = "sensitivity://approval-requested";
export const LIST_COMMAND = "list_sensitivity_approval_requests";
export const DECIDE_COMMAND = "decide_sensitivity_approval_request";

export interface ApprovalRequest {
  readonly requestId: string;
  readonly kind: string;
  readonly id: string;
  readonly createdAt: string;
  readonly requester: string;
}

export function malformedApprovalSentence(command: string): string {
  return `The core answered ${command} with a value that is not what it promises.`;
}

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedApprovalSentence(command));
    throw error;
  }
}

/** The signed-in account's pending requests, newest first. */
export async function listApprovalRequests(): Promise<ApprovalRequest[]> {
  return checked(LIST_COMMAND, {}, (value) =>
    list(record(value, "answer"), "requests", "answer", (item, where) => {
      const o = record(item, where);
      return {
        requestId: text(o, "requestId", where),
        kind: text(o, "kind", where),
        id: text(o, "id", where),
        createdAt: text(o, "createdAt", where),
        requester: text(o, "requester", where),
      };
    }),
  );
}

/** Approves or denies one request; the state the core recorded. */
export async function decideApprovalRequest(requestId: string, approve: boolean): Promise<string> {
  return checked(DECIDE_COMMAND, { requestId, approve }, (value) => text(record(value, "answer"), "state", "answer"));
}

/** What the request asks for, in the owner's words. */
export function kindLabel(kind: string): string {
  if (kind === "memory_unseal") return "Unseal a sensitive memory record";
  if (kind === "skill_unmark") return "Remove a skill's sensitive mark";
  return kind;
}
