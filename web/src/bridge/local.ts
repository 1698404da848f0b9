// Typed helpers for the built-in local model, the voice reflexes and the Pel
// reflex settings. Each reply is checked for the parts the views read; a
// reply of the wrong shape becomes an error sentence naming the command.
import {
  flag,
  integer,
  list,
  listOf,
  optionalInteger,
  optionalText,
  record,
  ShapeError,
  text,
  textItem,
  type Fields,
} from "./shape";
import { CommandError, invoke, listen, type Unlisten } from "./talix";

/** The core's progress event of a model download. */
export const LOCAL_MODEL_DOWNLOAD_EVENT = "local-model://download";

/** What every local-model command answers once the engine's worker has ended. */
export const ENGINE_STOPPED_SENTENCE = "The local model runtime has stopped.";

export interface LocalModelInfo {
  readonly id: string;
  readonly label: string;
  readonly sizeBytes: number;
  readonly sizeLabel: string;
  readonly residentBytes: number;
  readonly installed: boolean;
  readonly active: boolean;
  readonly licenseName: string;
  readonly licenseUrl: string;
  readonly modelCardUrl: string;
  readonly source: string;
  readonly statusMessage: string;
}

export interface LocalModelConsent {
  readonly downloadSize: string;
  readonly diskUse: string;
  readonly cpuUse: string;
  readonly removal: string;
  readonly limits: string;
}

export interface LocalModelStatus {
  readonly models: readonly LocalModelInfo[];
  readonly runtimeSupported: boolean;
  readonly runtimeMessage: string;
  readonly activeModelId: string | null;
  readonly directory: string;
  readonly consent: LocalModelConsent;
}

export type DownloadPhase = "downloading" | "verifying" | "complete" | "failed";

export interface LocalModelDownloadProgress {
  readonly modelId: string;
  readonly phase: DownloadPhase;
  readonly downloadedBytes: number;
  readonly totalBytes: number;
}

export interface ReflexIntent {
  readonly intent: string;
  readonly labels: readonly string[];
  readonly elapsedMs: number;
  readonly modelId: string;
}

export interface ReflexAcknowledgement {
  readonly intent: string;
  readonly phraseId: string;
  readonly text: string;
  readonly audioName: string;
}

export interface ReflexDiag {
  readonly keyPresent: boolean;
  readonly keySuffix: string | null;
  readonly enabled: boolean;
  readonly model: string;
  readonly filmingMode: boolean;
  readonly callsToday: number;
  readonly tokensToday: number;
  readonly inputTokensToday: number;
  readonly costUsdToday: number;
  readonly p50Ms: number | null;
  readonly p95Ms: number | null;
}

export interface ReflexCall {
  readonly at: string;
  readonly purpose: string;
  readonly model: string;
  readonly ms: number;
  readonly inputTokens: number;
  readonly outputTokens: number;
  readonly costUsd: number;
  readonly error: string | null;
  readonly comparison: string | null;
}

export function malformedLocalReplySentence(command: string, where: string): string {
  return `The core answered ${command} with a value of the wrong shape: ${where} is missing or has the wrong type.`;
}

function parsed<T>(command: string, value: unknown, read: (value: unknown, where: string) => T): T {
  try {
    return read(value, "reply");
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedLocalReplySentence(command, error.where));
    throw error;
  }
}

function number(o: Fields, key: string, where: string): number {
  const v = o[key];
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ShapeError(`${where}.${key}`);
  return v;
}

export function readModel(value: unknown, where: string): LocalModelInfo {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    label: text(o, "label", where),
    sizeBytes: integer(o, "sizeBytes", where),
    sizeLabel: text(o, "sizeLabel", where),
    residentBytes: integer(o, "residentBytes", where),
    installed: flag(o, "installed", where),
    active: flag(o, "active", where),
    licenseName: text(o, "licenseName", where),
    licenseUrl: text(o, "licenseUrl", where),
    modelCardUrl: text(o, "modelCardUrl", where),
    source: text(o, "source", where),
    statusMessage: text(o, "statusMessage", where),
  };
}

export function readLocalModelStatus(value: unknown, where: string): LocalModelStatus {
  const o = record(value, where);
  const c = record(o.consent, `${where}.consent`);
  const cw = `${where}.consent`;
  return {
    models: list(o, "models", where, readModel),
    runtimeSupported: flag(o, "runtimeSupported", where),
    runtimeMessage: text(o, "runtimeMessage", where),
    activeModelId: optionalText(o, "activeModelId", where),
    directory: text(o, "directory", where),
    consent: {
      downloadSize: text(c, "downloadSize", cw),
      diskUse: text(c, "diskUse", cw),
      cpuUse: text(c, "cpuUse", cw),
      removal: text(c, "removal", cw),
      limits: text(c, "limits", cw),
    },
  };
}

const PHASES: readonly DownloadPhase[] = ["downloading", "verifying", "complete", "failed"];

/** A progress event's payload, or null when it is not one. */
export function readDownloadProgress(value: unknown): LocalModelDownloadProgress | null {
  try {
    const o = record(value, "event");
    const phase = text(o, "phase", "event");
    if (!PHASES.includes(phase as DownloadPhase)) return null;
    return {
      modelId: text(o, "modelId", "event"),
      phase: phase as DownloadPhase,
      downloadedBytes: integer(o, "downloadedBytes", "event"),
      totalBytes: integer(o, "totalBytes", "event"),
    };
  } catch {
    return null;
  }
}

function readIntent(value: unknown, where: string): ReflexIntent {
  const o = record(value, where);
  return {
    intent: text(o, "intent", where),
    labels: list(o, "labels", where, textItem),
    elapsedMs: integer(o, "elapsedMs", where),
    modelId: text(o, "modelId", where),
  };
}

function readCancelReply(value: unknown, where: string): boolean {
  return flag(record(value, where), "cancelled", where);
}

function readAcknowledgement(value: unknown, where: string): ReflexAcknowledgement {
  const o = record(value, where);
  return {
    intent: text(o, "intent", where),
    phraseId: text(o, "phraseId", where),
    text: text(o, "text", where),
    audioName: text(o, "audioName", where),
  };
}

export function readReflexDiag(value: unknown, where: string): ReflexDiag {
  const o = record(value, where);
  return {
    keyPresent: flag(o, "keyPresent", where),
    keySuffix: optionalText(o, "keySuffix", where),
    enabled: flag(o, "enabled", where),
    model: text(o, "model", where),
    filmingMode: flag(o, "filmingMode", where),
    callsToday: integer(o, "callsToday", where),
    tokensToday: integer(o, "tokensToday", where),
    inputTokensToday: integer(o, "inputTokensToday", where),
    costUsdToday: number(o, "costUsdToday", where),
    p50Ms: optionalInteger(o, "p50Ms", where),
    p95Ms: optionalInteger(o, "p95Ms", where),
  };
}

export function readReflexCall(value: unknown, where: string): ReflexCall {
  const o = record(value, where);
  return {
    at: text(o, "at", where),
    purpose: text(o, "purpose", where),
    model: text(o, "model", where),
    ms: integer(o, "ms", where),
    inputTokens: integer(o, "inputTokens", where),
    outputTokens: integer(o, "outputTokens", where),
    costUsd: number(o, "costUsd", where),
    error: optionalText(o, "error", where),
    comparison: optionalText(o, "comparison", where),
  };
}

// ------------------------------------------------------------ engine state

// Set once a local-model command has answered that the engine's worker has
// ended; only a new process brings the engine back.
let engineStopped = false;
const engineListeners = new Set<() => void>();

function noteFailure(error: unknown) {
  if (!engineStopped && error instanceof CommandError && error.message === ENGINE_STOPPED_SENTENCE) {
    engineStopped = true;
    for (const listener of engineListeners) listener();
  }
}

export function isEngineStopped(): boolean {
  return engineStopped;
}

export function subscribeEngineState(listener: () => void): () => void {
  engineListeners.add(listener);
  return () => engineListeners.delete(listener);
}

/** Forgets the stopped engine (tests start each page afresh). */
export function resetEngineState() {
  engineStopped = false;
}

async function engineCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return await invoke(name, args);
  } catch (error) {
    noteFailure(error);
    throw error;
  }
}

// ------------------------------------------------------------ commands

export async function localModelStatus(): Promise<LocalModelStatus> {
  return parsed("local_model_status", await engineCommand("local_model_status"), readLocalModelStatus);
}

export async function downloadLocalModel(modelId: string): Promise<LocalModelStatus> {
  const reply = await engineCommand("download_local_model", { input: { modelId } });
  return parsed("download_local_model", reply, readLocalModelStatus);
}

/** Asks the running download of the model to stop; false when none was running. */
export async function cancelLocalModelDownload(modelId: string): Promise<boolean> {
  const reply = await engineCommand("cancel_local_model_download", { input: { modelId } });
  return parsed("cancel_local_model_download", reply, readCancelReply);
}

export async function deleteLocalModel(modelId: string): Promise<LocalModelStatus> {
  const reply = await engineCommand("delete_local_model", { input: { modelId } });
  return parsed("delete_local_model", reply, readLocalModelStatus);
}

export function listenDownloadProgress(handler: (progress: LocalModelDownloadProgress) => void): Unlisten {
  return listen(LOCAL_MODEL_DOWNLOAD_EVENT, (payload) => {
    const progress = readDownloadProgress(payload);
    if (progress !== null) handler(progress);
  });
}

export async function warmReflex(): Promise<void> {
  await engineCommand("reflex_warm");
}

export async function classifyIntent(transcript: string): Promise<ReflexIntent> {
  const reply = await engineCommand("reflex_classify_intent", { input: { transcript } });
  return parsed("reflex_classify_intent", reply, readIntent);
}

export async function acknowledge(intent: string): Promise<ReflexAcknowledgement> {
  return parsed("reflex_acknowledge", await invoke("reflex_acknowledge", { input: { intent } }), readAcknowledgement);
}

export async function reflexDiag(): Promise<ReflexDiag> {
  return parsed("reflex_diag", await invoke("reflex_diag"), readReflexDiag);
}

export async function setReflexKey(apiKey: string): Promise<ReflexDiag> {
  return parsed("reflex_set_key", await invoke("reflex_set_key", { apiKey }), readReflexDiag);
}

export async function clearReflexKey(): Promise<ReflexDiag> {
  return parsed("reflex_clear_key", await invoke("reflex_clear_key"), readReflexDiag);
}

export async function saveReflexConfig(enabled: boolean, model: string, filmingMode: boolean): Promise<ReflexDiag> {
  const reply = await invoke("reflex_save_config", { enabled, model, filmingMode });
  return parsed("reflex_save_config", reply, readReflexDiag);
}

/** The settings test's record, or null when no key is stored and nothing was sent. */
export async function testReflex(): Promise<ReflexCall | null> {
  const reply = await invoke("reflex_test");
  if (reply === null) return null;
  return parsed("reflex_test", reply, readReflexCall);
}

export async function reflexLog(n: number): Promise<ReflexCall[]> {
  return parsed("reflex_log", await invoke("reflex_log", { n }), (value, where) => listOf(value, where, readReflexCall));
}
