// The saved plans of the signed-in account: a reply of a Velmarr thread
// saved as a plan, edited and deleted in the Projects area, and picked up
// by one Coding session. Each answer is checked for the fields the views
// read; a plan's attachments travel back to the core as they came.
import { integer, listOf, optionalInteger, optionalText, record, text } from "./shape";
import { invoke } from "./talix";

export const PLAN_STATUSES = ["draft", "ready", "picked_up", "executed"] as const;
export type PlanStatus = (typeof PLAN_STATUSES)[number];

export interface Plan {
  readonly id: string;
  readonly title: string;
  readonly body: string;
  readonly sourceKind: string;
  readonly sourceId: string;
  readonly attachments: readonly unknown[];
  readonly status: string;
  readonly createdAt: number;
  readonly updatedAt: number;
  readonly pickedUpBy: string | null;
  readonly pickedUpAt: number | null;
}

/** The source kind of a plan saved from a Velmarr thread. */
export const VELMARR_CHAT_SOURCE = "velmarr-chat";

export function parsePlan(value: unknown, where = "plan"): Plan {
  const o = record(value, where);
  const attachments = o["attachments"];
  return {
    id: text(o, "id", where),
    title: text(o, "title", where),
    body: text(o, "body", where),
    sourceKind: text(o, "sourceKind", where),
    sourceId: text(o, "sourceId", where),
    attachments: Array.isArray(attachments) ? attachments : [],
    status: text(o, "status", where),
    createdAt: integer(o, "createdAt", where),
    updatedAt: integer(o, "updatedAt", where),
    pickedUpBy: optionalText(o, "pickedUpBy", where),
    pickedUpAt: optionalInteger(o, "pickedUpAt", where),
  };
}

export async function listPlans(): Promise<Plan[]> {
  return listOf(await invoke("plans_list"), "plans", (v, where) => parsePlan(v, where));
}

export async function savePlan(plan: Plan): Promise<Plan> {
  return parsePlan(await invoke("plans_save", { plan }));
}

export async function deletePlan(planId: string): Promise<void> {
  await invoke("plans_delete", { planId });
}

export async function markPlanPickedUp(planId: string, codingSessionId: string): Promise<Plan> {
  return parsePlan(await invoke("plans_mark_picked_up", { planId, codingSessionId }));
}

/** A new plan made of one reply of a Velmarr thread; the core sets its times. */
export function planFromReply(threadId: string, threadTitle: string, reply: string): Plan {
  const title = Array.from(threadTitle.trim()).slice(0, 120).join("") || "Plan";
  return {
    id: crypto.randomUUID(),
    title,
    body: reply,
    sourceKind: VELMARR_CHAT_SOURCE,
    sourceId: threadId,
    attachments: [],
    status: "ready",
    createdAt: 0,
    updatedAt: 0,
    pickedUpBy: null,
    pickedUpAt: null,
  };
}
