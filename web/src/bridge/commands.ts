// Typed helpers for the core commands the interface calls so far. Each one
// checks the shape of the answer, so a wrong answer surfaces as an error at the
// call instead of as a broken view later.
import { invoke } from "./talix";

/** The start-up outcome the core publishes once per process. */
export interface WorkspaceRepairStatus {
  readonly required: boolean;
  readonly message: string;
  readonly details: readonly string[];
}

export const REPAIR_READY_MESSAGE = "TALIX OS workspace is ready.";
export const REPAIR_STARTED_SAFELY_MESSAGE =
  "TALIX OS started safely. Some preserved account or legacy repair work remains pending.";
export const REPAIR_STOPPED_MESSAGE = "TALIX OS could not finish starting. Your workspace has been preserved.";

export const MALFORMED_REPAIR_STATUS_SENTENCE =
  "The core answered read_workspace_repair_status with a value that is not a repair status.";

export function parseWorkspaceRepairStatus(value: unknown): WorkspaceRepairStatus {
  const v = value as { required?: unknown; message?: unknown; details?: unknown } | null;
  if (
    v === null ||
    typeof v !== "object" ||
    typeof v.required !== "boolean" ||
    typeof v.message !== "string" ||
    !Array.isArray(v.details) ||
    !v.details.every((d) => typeof d === "string")
  ) {
    throw new Error(MALFORMED_REPAIR_STATUS_SENTENCE);
  }
  return { required: v.required, message: v.message, details: [...(v.details as string[])] };
}

export type RepairOutcome = "ready" | "attention" | "stopped";

/**
 * How the interface treats a status: "ready" opens the application, "stopped"
 * means start-up did not finish and nothing else can work in this process,
 * and anything else that needs attention lets the user read it and go on.
 */
export function repairOutcome(status: WorkspaceRepairStatus): RepairOutcome {
  if (!status.required) return "ready";
  if (status.message === REPAIR_STOPPED_MESSAGE) return "stopped";
  return "attention";
}

export async function readWorkspaceRepairStatus(): Promise<WorkspaceRepairStatus> {
  return parseWorkspaceRepairStatus(await invoke("read_workspace_repair_status"));
}

/** What the connection check found; the sentence in `message` belongs to the status. */
export type AccountConnectionStatus = "signed_out" | "reconnect_required" | "connected" | "unavailable";

/** The answer of check_account_connection. */
export interface AccountConnection {
  readonly status: AccountConnectionStatus;
  readonly message: string;
  /** When the answer was built: RFC 3339 UTC, whole seconds, "Z". */
  readonly checkedAt: string;
}

const ACCOUNT_CONNECTION_STATUSES: readonly string[] = ["signed_out", "reconnect_required", "connected", "unavailable"];

export const MALFORMED_ACCOUNT_CONNECTION_SENTENCE =
  "The core answered check_account_connection with a value that is not a connection result.";
export const MALFORMED_SIGN_IN_HINT_SENTENCE =
  "The core answered read_account_sign_in_hint with a value that is not an e-mail address or null.";

export function parseAccountConnection(value: unknown): AccountConnection {
  const v = value as { status?: unknown; message?: unknown; checkedAt?: unknown } | null;
  if (
    v === null ||
    typeof v !== "object" ||
    typeof v.status !== "string" ||
    !ACCOUNT_CONNECTION_STATUSES.includes(v.status) ||
    typeof v.message !== "string" ||
    typeof v.checkedAt !== "string"
  ) {
    throw new Error(MALFORMED_ACCOUNT_CONNECTION_SENTENCE);
  }
  return { status: v.status as AccountConnectionStatus, message: v.message, checkedAt: v.checkedAt };
}

/** The sign-in hint: the e-mail address to pre-fill, or null when there is none. */
export function parseSignInHint(value: unknown): string | null {
  if (value === null || typeof value === "string") return value;
  throw new Error(MALFORMED_SIGN_IN_HINT_SENTENCE);
}

/** Asks the account service whether the signed-in account's stored session is still accepted. */
export async function checkAccountConnection(): Promise<AccountConnection> {
  return parseAccountConnection(await invoke("check_account_connection"));
}

export async function readAccountSignInHint(): Promise<string | null> {
  return parseSignInHint(await invoke("read_account_sign_in_hint"));
}
