// Velmarr's execution back-ends as the interface reads them: the runtimes
// on this computer and on SSH machines, a runtime's own sign-in, the
// account's execution policy for native turns, the model list and quota
// rows. Every answer is checked against its shape.
import { flag, integer, list, listOf, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

export const EXECUTION_AVAILABILITY_EVENT = "velmarr://execution-availability";

export interface RuntimeCapabilities {
  readonly streamingDeltas: boolean;
  readonly nativeThreadResume: boolean;
  readonly interrupt: boolean;
  readonly workingDirectory: boolean;
  readonly usageReporting: boolean;
  readonly permissionMode: string;
  readonly gaps: string[];
}

export interface RuntimeConnection {
  readonly runtime: string;
  readonly label: string;
  readonly installed: boolean;
  readonly authenticated: boolean;
  readonly ready: boolean;
  readonly state: string;
  readonly detail: string;
  readonly connectLabel: string;
  readonly terminalCommand: string;
  readonly verifyCommand: string;
  readonly agentPrompt: string;
  readonly availableModelIds: string[];
  readonly capabilities: RuntimeCapabilities;
}

export interface RuntimeHost {
  readonly id: string;
  readonly label: string;
  readonly sshHost: string | null;
  readonly local: boolean;
  readonly reachable: boolean;
  readonly detail: string;
  readonly connections: RuntimeConnection[];
}

export interface MachineRequest {
  readonly id: string;
  readonly label: string;
  readonly sshHost: string;
}

export type AccessLevel = "workspace" | "read-only" | "full";

export interface ExecutionPolicy {
  readonly dispatchEnabled: boolean;
  readonly access: AccessLevel;
  readonly memoryTest: boolean;
  readonly excludedSources: string[];
}

export interface VelmarrModel {
  readonly id: string;
  readonly label: string;
  readonly runtime: string;
  readonly role: string;
}

export interface UsageRow {
  readonly runtime: string;
  readonly modelId: string | null;
  readonly usedPercent: number;
  readonly remainingPercent: number;
  readonly windowLabel: string;
  readonly resetsAt: number | null;
  readonly resetsAtLabel: string | null;
}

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

function capabilities(value: unknown, where: string): RuntimeCapabilities {
  const o = record(value, where);
  return {
    streamingDeltas: flag(o, "streamingDeltas", where),
    nativeThreadResume: flag(o, "nativeThreadResume", where),
    interrupt: flag(o, "interrupt", where),
    workingDirectory: flag(o, "workingDirectory", where),
    usageReporting: flag(o, "usageReporting", where),
    permissionMode: text(o, "permissionMode", where),
    gaps: list(o, "gaps", where, textItem),
  };
}

function connection(value: unknown, where: string): RuntimeConnection {
  const o = record(value, where);
  return {
    runtime: text(o, "runtime", where),
    label: text(o, "label", where),
    installed: flag(o, "installed", where),
    authenticated: flag(o, "authenticated", where),
    ready: flag(o, "ready", where),
    state: text(o, "state", where),
    detail: text(o, "detail", where),
    connectLabel: text(o, "connectLabel", where),
    terminalCommand: text(o, "terminalCommand", where),
    verifyCommand: text(o, "verifyCommand", where),
    agentPrompt: text(o, "agentPrompt", where),
    availableModelIds: list(o, "availableModelIds", where, textItem),
    capabilities: capabilities(o.capabilities, `${where}.capabilities`),
  };
}

function host(value: unknown, where: string): RuntimeHost {
  const o: Fields = record(value, where);
  if (o.sshHost !== undefined && typeof o.sshHost !== "string") throw new ShapeError(`${where}.sshHost`);
  return {
    id: text(o, "id", where),
    label: text(o, "label", where),
    sshHost: typeof o.sshHost === "string" ? o.sshHost : null,
    local: flag(o, "local", where),
    reachable: flag(o, "reachable", where),
    detail: text(o, "detail", where),
    connections: list(o, "connections", where, connection),
  };
}

function policy(value: unknown, where: string): ExecutionPolicy {
  const o = record(value, where);
  const access = text(o, "access", where);
  if (access !== "workspace" && access !== "read-only" && access !== "full") throw new ShapeError(`${where}.access`);
  return {
    dispatchEnabled: flag(o, "dispatchEnabled", where),
    access,
    memoryTest: flag(o, "memoryTest", where),
    excludedSources: list(o, "excludedSources", where, textItem),
  };
}

function model(value: unknown, where: string): VelmarrModel {
  const o = record(value, where);
  return { id: text(o, "id", where), label: text(o, "label", where), runtime: text(o, "runtime", where), role: text(o, "role", where) };
}

function usage(value: unknown, where: string): UsageRow {
  const o = record(value, where);
  const optionalText = (key: string) => {
    const v = o[key];
    if (v === undefined) return null;
    if (typeof v !== "string") throw new ShapeError(`${where}.${key}`);
    return v;
  };
  const resetsAt = o.resetsAt;
  if (resetsAt !== undefined && (typeof resetsAt !== "number" || !Number.isInteger(resetsAt))) throw new ShapeError(`${where}.resetsAt`);
  return {
    runtime: text(o, "runtime", where),
    modelId: optionalText("modelId"),
    usedPercent: integer(o, "usedPercent", where),
    remainingPercent: integer(o, "remainingPercent", where),
    windowLabel: text(o, "windowLabel", where),
    resetsAt: typeof resetsAt === "number" ? resetsAt : null,
    resetsAtLabel: optionalText("resetsAtLabel"),
  };
}

export async function readRuntimeHosts(machines: MachineRequest[], force: boolean): Promise<RuntimeHost[]> {
  const answer = await invoke("velmarr_runtime_hosts", { machines, force });
  return checked("velmarr_runtime_hosts", () => listOf(answer, "hosts", host));
}

export async function connectRuntime(runtimeId: string): Promise<void> {
  await invoke("velmarr_connect_runtime", { runtimeId });
}

export async function readExecutionPolicy(): Promise<ExecutionPolicy> {
  const answer = await invoke("read_velmarr_execution_policy");
  return checked("read_velmarr_execution_policy", () => policy(answer, "policy"));
}

export async function saveExecutionPolicy(value: ExecutionPolicy): Promise<ExecutionPolicy> {
  const answer = await invoke("save_velmarr_execution_policy", { policy: value });
  return checked("save_velmarr_execution_policy", () => policy(answer, "policy"));
}

export async function readModels(): Promise<VelmarrModel[]> {
  const answer = await invoke("velmarr_models");
  return checked("velmarr_models", () => listOf(answer, "models", model));
}

export async function readUsage(): Promise<UsageRow[]> {
  const answer = await invoke("velmarr_usage");
  return checked("velmarr_usage", () => listOf(answer, "usage", usage));
}
