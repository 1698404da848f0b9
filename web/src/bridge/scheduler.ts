// The scheduler's commands: the snapshot the Scheduler area polls (worker
// status, counts, schedules, runs, capabilities), the four schedule changes,
// run now, retry and cancel. Each answer is checked for the fields the
// views read.
import { flag, integer, list, optionalText, record, ShapeError, text, textItem } from "./shape";
import { invoke } from "./talix";

export interface ScheduleRecord {
  readonly scheduleId: string;
  readonly title: string;
  readonly capability: string;
  readonly conversationId: string | null;
  readonly prompt: string | null;
  readonly rrule: string;
  readonly timeZone: string;
  readonly enabled: boolean;
  readonly state: string;
  readonly source: string;
  readonly nextRunAt: string | null;
  readonly lastRunAt: string | null;
  readonly revision: number;
  readonly blockedReason: string | null;
}

export interface ScheduleRun {
  readonly runId: string;
  readonly scheduleId: string;
  readonly trigger: string;
  readonly scheduledFor: string;
  readonly attempt: number;
  readonly status: string;
  readonly cancellationRequested: boolean;
  readonly errorCode: string | null;
  readonly errorMessage: string | null;
  readonly syncStatus: string;
  readonly createdAt: string;
}

export interface SchedulerSnapshot {
  readonly activeAccount: boolean;
  readonly workerStatus: string;
  readonly workerDetail: string;
  readonly nextWakeAt: string | null;
  readonly activeScheduleCount: number;
  readonly dueScheduleCount: number;
  readonly failedRunCount: number;
  readonly schedules: readonly ScheduleRecord[];
  readonly runs: readonly ScheduleRun[];
  readonly supportedCapabilities: readonly string[];
  readonly blockedCapabilities: readonly string[];
  readonly updatedAt: string;
}

export interface ScheduleInput {
  readonly title: string;
  readonly capability: string;
  readonly conversationId: string | null;
  readonly prompt: string | null;
  readonly rrule: string;
  readonly timeZone: string;
  readonly enabled: boolean;
}

function parseSchedule(value: unknown, where: string): ScheduleRecord {
  const o = record(value, where);
  return {
    scheduleId: text(o, "scheduleId", where),
    title: text(o, "title", where),
    capability: text(o, "capability", where),
    conversationId: optionalText(o, "conversationId", where),
    prompt: optionalText(o, "prompt", where),
    rrule: text(o, "rrule", where),
    timeZone: text(o, "timeZone", where),
    enabled: flag(o, "enabled", where),
    state: text(o, "state", where),
    source: text(o, "source", where),
    nextRunAt: optionalText(o, "nextRunAt", where),
    lastRunAt: optionalText(o, "lastRunAt", where),
    revision: integer(o, "revision", where),
    blockedReason: optionalText(o, "blockedReason", where),
  };
}

function parseRun(value: unknown, where: string): ScheduleRun {
  const o = record(value, where);
  return {
    runId: text(o, "runId", where),
    scheduleId: text(o, "scheduleId", where),
    trigger: text(o, "trigger", where),
    scheduledFor: text(o, "scheduledFor", where),
    attempt: integer(o, "attempt", where),
    status: text(o, "status", where),
    cancellationRequested: flag(o, "cancellationRequested", where),
    errorCode: optionalText(o, "errorCode", where),
    errorMessage: optionalText(o, "errorMessage", where),
    syncStatus: text(o, "syncStatus", where),
    createdAt: text(o, "createdAt", where),
  };
}

export function parseSchedulerSnapshot(value: unknown, where = "snapshot"): SchedulerSnapshot {
  const o = record(value, where);
  return {
    activeAccount: flag(o, "activeAccount", where),
    workerStatus: text(o, "workerStatus", where),
    workerDetail: text(o, "workerDetail", where),
    nextWakeAt: optionalText(o, "nextWakeAt", where),
    activeScheduleCount: integer(o, "activeScheduleCount", where),
    dueScheduleCount: integer(o, "dueScheduleCount", where),
    failedRunCount: integer(o, "failedRunCount", where),
    schedules: list(o, "schedules", where, parseSchedule),
    runs: list(o, "runs", where, parseRun),
    supportedCapabilities: list(o, "supportedCapabilities", where, textItem),
    blockedCapabilities: list(o, "blockedCapabilities", where, textItem),
    updatedAt: text(o, "updatedAt", where),
  };
}

function malformed(command: string): Error {
  return new Error(`The core answered ${command} with a value that is not what TALIX OS expects.`);
}

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown, where: string) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer, command);
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command);
    throw error;
  }
}

export const readSchedulerSnapshot = () => checked("read_scheduler_snapshot", {}, parseSchedulerSnapshot);
export const createSchedule = (input: ScheduleInput) => checked("create_schedule", { input }, parseSchedule);
export const updateSchedule = (scheduleId: string, input: ScheduleInput) =>
  checked("update_schedule", { input: { scheduleId, ...input } }, parseSchedule);
export const deleteSchedule = (scheduleId: string) => checked("delete_schedule", { scheduleId }, parseSchedule);
export const setScheduleState = (scheduleId: string, enabled: boolean) =>
  checked("set_schedule_state", { input: { scheduleId, enabled } }, parseSchedule);
export const runScheduleNow = (scheduleId: string, idempotencyKey: string) =>
  checked("run_schedule_now", { input: { scheduleId, idempotencyKey } }, parseRun);
export const retryScheduleRun = (runId: string) => checked("retry_schedule_run", { input: { runId } }, parseRun);
export const cancelScheduleRun = (runId: string) => checked("cancel_schedule_run", { input: { runId } }, parseRun);
