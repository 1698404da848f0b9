// Typed helpers for the Velmarr runtime's own commands: running a waiting
// turn now, work orders, and the persona's status with its delegation
// switch. Each reply is checked for the parts the Velmarr area reads.
import { flag, integer, list, listOf, optionalInteger, optionalText, record, text } from "./shape";
import { invoke } from "./talix";
import type { VelmarrAttachment, VelmarrSubmission } from "./velmarr";

export interface VelmarrWorkOrder {
  readonly id: string;
  readonly mode: string;
  readonly status: string;
  readonly instruction: string;
  readonly modelId: string;
  readonly peerModelId: string | null;
  readonly createdAt: number;
  readonly updatedAt: number;
  readonly completedAt: number | null;
  readonly summary: string | null;
}

export interface VelmarrConnection {
  readonly runtime: string;
  readonly label: string;
  readonly installed: boolean;
  readonly authenticated: boolean;
}

export interface VelmarrStatus {
  readonly online: boolean;
  readonly hud: string;
  readonly activeModelId: string;
  readonly pendingModelId: string | null;
  readonly connections: readonly VelmarrConnection[];
  readonly delegate: VelmarrDelegation;
}

export interface VelmarrDelegation {
  readonly enabled: boolean;
  readonly readyRuntimeCount: number;
  readonly routingSummary: string;
}

function submission(value: unknown, where: string): VelmarrSubmission {
  const o = record(value, where);
  return { requestId: text(o, "requestId", where), status: text(o, "status", where), queuedCount: integer(o, "queuedCount", where) };
}

function workOrder(value: unknown, where: string): VelmarrWorkOrder {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    mode: text(o, "mode", where),
    status: text(o, "status", where),
    instruction: text(o, "instruction", where),
    modelId: text(o, "modelId", where),
    peerModelId: optionalText(o, "peerModelId", where),
    createdAt: integer(o, "createdAt", where),
    updatedAt: integer(o, "updatedAt", where),
    completedAt: optionalInteger(o, "completedAt", where),
    summary: optionalText(o, "summary", where),
  };
}

function connection(value: unknown, where: string): VelmarrConnection {
  const o = record(value, where);
  return {
    runtime: text(o, "runtime", where),
    label: text(o, "label", where),
    installed: flag(o, "installed", where),
    authenticated: flag(o, "authenticated", where),
  };
}

function delegation(value: unknown, where: string): VelmarrDelegation {
  const o = record(value, where);
  return {
    enabled: flag(o, "enabled", where),
    readyRuntimeCount: integer(o, "readyRuntimeCount", where),
    routingSummary: text(o, "routingSummary", where),
  };
}

/** Runs one waiting turn now, stopping the thread's current run if there is one. */
export async function steerQueuedTurn(sessionId: string, requestId: string): Promise<VelmarrSubmission> {
  return submission(await invoke("velmarr_steer_queued_turn", { sessionId, requestId }), "velmarr_steer_queued_turn");
}

/** Submits a work order ("vantra" or "delegate") under a new request id. */
export async function submitWorkOrder(
  sessionId: string,
  mode: "vantra" | "delegate",
  instruction: string,
  attachments: readonly VelmarrAttachment[],
  requestId: string,
): Promise<VelmarrSubmission> {
  const sent = attachments.map((a) => Object.fromEntries(Object.entries(a).filter(([, v]) => v !== null)));
  return submission(
    await invoke("velmarr_submit_work_order", { sessionId, instruction, attachments: sent, mode, requestId }),
    "velmarr_submit_work_order",
  );
}

/** The thread's work orders, newest first. */
export async function listWorkOrders(sessionId: string): Promise<VelmarrWorkOrder[]> {
  return listOf(await invoke("velmarr_list_work_orders", { sessionId }), "velmarr_list_work_orders", workOrder);
}

/** The persona's status; for a thread when `sessionId` is given. */
export async function readStatus(sessionId?: string): Promise<VelmarrStatus> {
  const where = "velmarr_status";
  const o = record(await invoke(where, sessionId === undefined ? {} : { sessionId }), where);
  return {
    online: flag(o, "online", where),
    hud: text(o, "hud", where),
    activeModelId: text(o, "activeModelId", where),
    pendingModelId: optionalText(o, "pendingModelId", where),
    connections: list(o, "connections", where, connection),
    delegate: delegation(o.delegate, `${where}.delegate`),
  };
}

export async function setDelegateEnabled(enabled: boolean): Promise<VelmarrDelegation> {
  return delegation(await invoke("velmarr_set_delegate_enabled", { enabled }), "velmarr_set_delegate_enabled");
}
