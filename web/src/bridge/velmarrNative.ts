// Velmarr's native side as the interface drives it: the account's active
// model, a thread's model routing, the nine native skills with their
// doctrines, and native chat turns whose answer arrives as conversation
// events. Every answer is checked against its shape.
import { flag, list, listOf, record, ShapeError, text, textItem } from "./shape";
import { invoke } from "./talix";

export const CONVERSATION_EVENT = "velmarr://conversation";

export interface NativeSkill {
  readonly id: string;
  readonly name: string;
  readonly enabled: boolean;
  readonly triggerDescription: string;
  readonly doctrineVersion: string;
  readonly doctrineHash: string;
  readonly doctrinePath: string;
  readonly markdown: string;
  readonly connectedRuntimes: string[];
  readonly routingSummary: string;
  readonly usageSummary: string[];
}

export interface NativeMessage {
  readonly role: "user" | "assistant";
  readonly content: string;
}

export interface ConversationEvent {
  readonly conversationId: string;
  readonly type: "started" | "delta" | "finished" | "error";
  readonly delta: string | null;
  readonly message: string | null;
}

export type ImageSource = "screen" | "camera" | "attachment";

function malformed(command: string): Error {
  return new Error(`The core answered ${command} with a value that is not what it promises.`);
}

function checked<T>(command: string, read: () => T): T {
  try {
    return read();
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command);
    throw error;
  }
}

function skill(value: unknown, where: string): NativeSkill {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    enabled: flag(o, "enabled", where),
    triggerDescription: text(o, "triggerDescription", where),
    doctrineVersion: text(o, "doctrineVersion", where),
    doctrineHash: text(o, "doctrineHash", where),
    doctrinePath: text(o, "doctrinePath", where),
    markdown: text(o, "markdown", where),
    connectedRuntimes: list(o, "connectedRuntimes", where, textItem),
    routingSummary: text(o, "routingSummary", where),
    usageSummary: list(o, "usageSummary", where, textItem),
  };
}

/** A conversation event, or null for a payload of another shape. */
export function conversationEvent(payload: unknown): ConversationEvent | null {
  if (typeof payload !== "object" || payload === null) return null;
  const o = payload as Record<string, unknown>;
  const type = o.type;
  if (typeof o.conversationId !== "string") return null;
  if (type !== "started" && type !== "delta" && type !== "finished" && type !== "error") return null;
  return {
    conversationId: o.conversationId,
    type,
    delta: typeof o.delta === "string" ? o.delta : null,
    message: typeof o.message === "string" ? o.message : null,
  };
}

export async function setModel(modelId: string, sessionId?: string): Promise<void> {
  await invoke("velmarr_set_model", sessionId === undefined ? { modelId } : { sessionId, modelId });
}

/**
 * Makes `runtimeId` and `modelId` the route that answers the account's phone
 * messages to Velmarr; `accountRef` is the account the choice is made for,
 * refused when another one is signed in meanwhile.
 */
export async function setExecutionSelection(runtimeId: string, modelId: string, accountRef: string): Promise<void> {
  await invoke("set_velmarr_execution_selection", { selection: { runtimeId, modelId }, accountBinding: accountRef });
}

export async function setModelPolicy(sessionId: string, policy: "fixed" | "adaptive"): Promise<void> {
  await invoke("velmarr_set_model_policy", { sessionId, policy });
}

export async function readNativeSkills(): Promise<NativeSkill[]> {
  const answer = await invoke("velmarr_native_skills");
  return checked("velmarr_native_skills", () => listOf(answer, "skills", skill));
}

export async function updateNativeSkill(skillId: string, markdown: string, baseHash: string): Promise<NativeSkill> {
  const answer = await invoke("velmarr_update_native_skill", { skillId, markdown, baseHash });
  return checked("velmarr_update_native_skill", () => skill(answer, "skill"));
}

export async function setNativeSkillEnabled(skillId: string, enabled: boolean): Promise<NativeSkill> {
  const answer = await invoke("velmarr_set_native_skill_enabled", { skillId, enabled });
  return checked("velmarr_set_native_skill_enabled", () => skill(answer, "skill"));
}

/** Settles once the turn has ended; its answer came as events meanwhile. */
export async function nativeTurn(turn: {
  conversationId: string;
  messages: NativeMessage[];
  runtimeId: string;
  modelId: string | null;
  image: { source: ImageSource; dataUrl: string } | null;
}): Promise<void> {
  const args: Record<string, unknown> = { conversationId: turn.conversationId, messages: turn.messages, runtimeId: turn.runtimeId };
  if (turn.modelId !== null) args.modelId = turn.modelId;
  if (turn.image !== null) args.vision = turn.image;
  await invoke("velmarr_native_turn", args);
}

/** One route of the native chat: who answers, its default model and the models it takes. */
export interface NativeRoute {
  readonly id: string;
  readonly label: string;
  readonly ready: boolean;
  readonly detail: string;
  readonly modelId: string | null;
  readonly modelLabel: string | null;
  readonly availableModelIds: string[];
}

function nativeRoute(value: unknown, where: string): NativeRoute {
  const o = record(value, where);
  const optional = (key: string): string | null => {
    const v = o[key];
    if (v === undefined) return null;
    if (typeof v !== "string") throw new ShapeError(`${where}.${key}`);
    return v;
  };
  return {
    id: text(o, "id", where),
    label: text(o, "label", where),
    ready: flag(o, "ready", where),
    detail: text(o, "detail", where),
    modelId: optional("modelId"),
    modelLabel: optional("modelLabel"),
    availableModelIds: o.availableModelIds === undefined ? [] : list(o, "availableModelIds", where, textItem),
  };
}

/** The provider's route first, then each coding tool of this computer. */
export async function readNativeRoutes(): Promise<NativeRoute[]> {
  const answer = await invoke("velmarr_native_runtime_options");
  return checked("velmarr_native_runtime_options", () => listOf(answer, "routes", nativeRoute));
}
