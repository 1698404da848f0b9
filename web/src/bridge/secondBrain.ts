// The second brain's commands: the automations with their run history and
// service status, saving, switching, deleting and running them, the owner's
// review consent, a narrative added to a stored report and the rubric. Each
// answer is checked for the fields the views read.
import { flag, integer, list, optionalInteger, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

export type Schedule =
  | { readonly kind: "manual" }
  | { readonly kind: "daily"; readonly hour: number; readonly minute: number }
  | { readonly kind: "weekly"; readonly weekday: number; readonly hour: number; readonly minute: number }
  | { readonly kind: "everyHours"; readonly hours: number; readonly minute: number };

export interface Automation {
  readonly automationId: string;
  readonly name: string;
  readonly kind: string;
  readonly schedule: Schedule;
  readonly scheduleLabel: string;
  readonly enabled: boolean;
  readonly catchUp: boolean;
  readonly lastRunAt: string | null;
  readonly lastOutcome: string | null;
  readonly lastDetail: string | null;
  readonly lastReportPath: string | null;
  readonly lastScore: number | null;
  readonly nextRunAt: string | null;
}

export interface AutomationRun {
  readonly runId: string;
  readonly automationName: string;
  readonly trigger: string;
  readonly startedAt: string;
  readonly outcome: string;
  readonly detail: string | null;
  readonly reportPath: string | null;
  readonly score: number | null;
}

export interface SecondBrainSnapshot {
  readonly automations: readonly Automation[];
  readonly runs: readonly AutomationRun[];
  readonly vaultRootPath: string;
  readonly vaultReady: boolean;
  readonly vaultDetail: string;
  readonly rubricVersion: string;
  readonly reviewOptedIn: boolean;
  readonly workerStatus: string;
  readonly nextWakeAt: string | null;
}

export interface CriterionResult {
  readonly id: string;
  readonly section: string;
  readonly label: string;
  readonly state: string;
  readonly points: number;
  readonly max: number;
  readonly evidence: string;
  readonly fix: string;
}

export interface SectionScore {
  readonly id: string;
  readonly label: string;
  readonly subtotal: number;
  readonly max: number;
  readonly capReason: string | null;
}

export interface AuditResult {
  readonly finalScore: number;
  readonly stage: string;
  readonly sections: readonly SectionScore[];
  readonly criteria: readonly CriterionResult[];
  readonly appliedCaps: readonly string[];
  readonly handoff: { readonly criterionId: string; readonly label: string; readonly fix: string; readonly acceptance: string } | null;
  readonly narrativeIncluded: boolean;
  readonly narrativeDetail: string | null;
  readonly reportRelativePath: string;
  readonly reportPath: string;
  readonly spokenSummary: string;
}

export interface RunResult {
  readonly run: AutomationRun;
  readonly audit: AuditResult | null;
  readonly snapshot: SecondBrainSnapshot;
}

export interface SaveAutomationInput {
  readonly automationId: string | null;
  readonly name: string;
  readonly kind: string;
  readonly schedule: Schedule;
  readonly enabled: boolean;
  readonly catchUp: boolean;
}

function parseSchedule(value: unknown, where: string): Schedule {
  const o = record(value, where);
  const kind = text(o, "kind", where);
  switch (kind) {
    case "manual":
      return { kind };
    case "daily":
      return { kind, hour: integer(o, "hour", where), minute: integer(o, "minute", where) };
    case "weekly":
      return { kind, weekday: integer(o, "weekday", where), hour: integer(o, "hour", where), minute: integer(o, "minute", where) };
    case "everyHours":
      return { kind, hours: integer(o, "hours", where), minute: integer(o, "minute", where) };
    default:
      throw new ShapeError(`${where}.kind`);
  }
}

function parseAutomation(value: unknown, where: string): Automation {
  const o = record(value, where);
  return {
    automationId: text(o, "automationId", where),
    name: text(o, "name", where),
    kind: text(o, "kind", where),
    schedule: parseSchedule(o.schedule, `${where}.schedule`),
    scheduleLabel: text(o, "scheduleLabel", where),
    enabled: flag(o, "enabled", where),
    catchUp: flag(o, "catchUp", where),
    lastRunAt: optionalText(o, "lastRunAt", where),
    lastOutcome: optionalText(o, "lastOutcome", where),
    lastDetail: optionalText(o, "lastDetail", where),
    lastReportPath: optionalText(o, "lastReportPath", where),
    lastScore: optionalInteger(o, "lastScore", where),
    nextRunAt: optionalText(o, "nextRunAt", where),
  };
}

function parseRun(value: unknown, where: string): AutomationRun {
  const o = record(value, where);
  return {
    runId: text(o, "runId", where),
    automationName: text(o, "automationName", where),
    trigger: text(o, "trigger", where),
    startedAt: text(o, "startedAt", where),
    outcome: text(o, "outcome", where),
    detail: optionalText(o, "detail", where),
    reportPath: optionalText(o, "reportPath", where),
    score: optionalInteger(o, "score", where),
  };
}

export function parseSnapshot(value: unknown, where = "snapshot"): SecondBrainSnapshot {
  const o = record(value, where);
  return {
    automations: list(o, "automations", where, parseAutomation),
    runs: list(o, "runs", where, parseRun),
    vaultRootPath: text(o, "vaultRootPath", where),
    vaultReady: flag(o, "vaultReady", where),
    vaultDetail: text(o, "vaultDetail", where),
    rubricVersion: text(o, "rubricVersion", where),
    reviewOptedIn: flag(o, "reviewOptedIn", where),
    workerStatus: text(o, "workerStatus", where),
    nextWakeAt: optionalText(o, "nextWakeAt", where),
  };
}

function parseAudit(value: unknown, where: string): AuditResult {
  const o = record(value, where);
  const handoff = o.handoff === null ? null : record(o.handoff, `${where}.handoff`);
  return {
    finalScore: integer(o, "finalScore", where),
    stage: text(o, "stage", where),
    sections: list(o, "sections", where, (s, w) => {
      const r = record(s, w);
      return { id: text(r, "id", w), label: text(r, "label", w), subtotal: integer(r, "subtotal", w), max: integer(r, "max", w), capReason: optionalText(r, "capReason", w) };
    }),
    criteria: list(o, "criteria", where, (c, w) => {
      const r = record(c, w);
      return {
        id: text(r, "id", w),
        section: text(r, "section", w),
        label: text(r, "label", w),
        state: text(r, "state", w),
        points: integer(r, "points", w),
        max: integer(r, "max", w),
        evidence: text(r, "evidence", w),
        fix: text(r, "fix", w),
      };
    }),
    appliedCaps: list(o, "appliedCaps", where, textItem),
    handoff:
      handoff === null
        ? null
        : {
            criterionId: text(handoff, "criterionId", `${where}.handoff`),
            label: text(handoff, "label", `${where}.handoff`),
            fix: text(handoff, "fix", `${where}.handoff`),
            acceptance: text(handoff, "acceptance", `${where}.handoff`),
          },
    narrativeIncluded: flag(o, "narrativeIncluded", where),
    narrativeDetail: optionalText(o, "narrativeDetail", where),
    reportRelativePath: text(o, "reportRelativePath", where),
    reportPath: text(o, "reportPath", where),
    spokenSummary: text(o, "spokenSummary", where),
  };
}

function malformed(command: string): Error {
  return new Error(`The core answered ${command} with a value that is not what TALIX OS expects.`);
}

async function snapshotOf(command: string, args: Record<string, unknown> = {}): Promise<SecondBrainSnapshot> {
  const answer = await invoke(command, args);
  try {
    return parseSnapshot(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command);
    throw error;
  }
}

export const readSecondBrain = () => snapshotOf("read_second_brain_automations");
export const saveAutomation = (input: SaveAutomationInput) => snapshotOf("save_second_brain_automation", { input });
export const deleteAutomation = (automationId: string) => snapshotOf("delete_second_brain_automation", { automationId });
export const setAutomationEnabled = (automationId: string, enabled: boolean) =>
  snapshotOf("set_second_brain_automation_enabled", { input: { automationId, enabled } });
export const setReviewConsent = (optedIn: boolean) => snapshotOf("set_second_brain_review_consent", { input: { optedIn } });

export async function runAutomation(automationId: string, narrative: string | null): Promise<RunResult> {
  const command = "run_second_brain_automation";
  const answer = await invoke(command, { input: { automationId, narrative } });
  try {
    const o = record(answer, "result");
    return {
      run: parseRun(o.run, "result.run"),
      audit: o.audit === null ? null : parseAudit(o.audit, "result.audit"),
      snapshot: parseSnapshot(o.snapshot, "result.snapshot"),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command);
    throw error;
  }
}

export async function appendNarrative(reportRelativePath: string, narrative: string): Promise<string> {
  const command = "append_second_brain_narrative";
  const answer = await invoke(command, { input: { reportRelativePath, narrative } });
  if (typeof answer !== "string") throw malformed(command);
  return answer;
}

export async function readRubric(): Promise<Fields> {
  const command = "read_second_brain_rubric";
  const answer = await invoke(command);
  try {
    return record(answer, "rubric");
  } catch {
    throw malformed(command);
  }
}
