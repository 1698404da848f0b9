// The voice commands of the core: each agent's voice status, its settings,
// the voices it may use, read-aloud audio, the local speech models and
// wake-word listening.
// Answers are checked for the fields the views read; a refusal comes
// through as the core worded it.
import { ShapeError, flag, integer, listOf, optionalText, record, text, type Fields } from "./shape";
import { invoke } from "./talix";

export type VoiceAgentId = "agent.ruvek" | "agent.velmarr";
export type VoiceProvider = "elevenLabs" | "openAi" | "systemLocal";
export const VOICE_PROVIDERS: readonly VoiceProvider[] = ["elevenLabs", "openAi", "systemLocal"];
export const PROVIDER_LABELS: Readonly<Record<VoiceProvider, string>> = {
  elevenLabs: "ElevenLabs",
  openAi: "OpenAI",
  systemLocal: "System local",
};

export interface VoiceUsage {
  readonly period: string;
  readonly premiumCharacters: number;
  readonly premiumRequests: number;
}

export interface VoiceStatus {
  readonly agentId: string;
  readonly credentialConfigured: boolean;
  readonly credentialSource: string;
  readonly credentialStatus: string;
  readonly healthMessage: string;
  readonly voiceName: string | null;
  readonly sttModel: string;
  readonly ttsModel: string;
  readonly sttProvider: VoiceProvider;
  readonly ttsProvider: VoiceProvider;
  readonly sttRoute: VoiceProvider;
  readonly ttsRoute: VoiceProvider;
  readonly sttAvailable: boolean;
  readonly ttsAvailable: boolean;
  readonly routeMessage: string;
  readonly quotaStatus: string;
  readonly usage: VoiceUsage;
  readonly localSttAvailable: boolean;
  readonly activeLocalModel: string | null;
}

export interface VoiceInfo {
  readonly voiceId: string;
  readonly name: string;
  readonly category: string | null;
}

export interface VoiceModel {
  readonly id: string;
  readonly label: string;
  readonly sizeLabel: string;
  readonly installed: boolean;
  readonly active: boolean;
  /** Whether this build can run local speech-to-text with it. */
  readonly localSttSupported: boolean;
  readonly statusMessage: string;
}

/** Read-aloud audio as it arrives from where the core left it for this page. */
export interface VoiceAudio {
  readonly body: ReadableStream<Uint8Array>;
  readonly mimeType: string;
  readonly fellBack: boolean;
  readonly notice: string;
}

/** The core's answer before the audio is fetched: where it waits, once. */
export interface VoiceAudioLink {
  readonly audioPath: string;
  readonly audioSize: number;
  readonly mimeType: string;
  readonly fellBack: boolean;
  readonly notice: string;
}

function provider(o: Fields, key: string, where: string): VoiceProvider {
  const value = text(o, key, where);
  if (!(VOICE_PROVIDERS as readonly string[]).includes(value)) throw new Error(`${where}: unknown provider in ${key}`);
  return value as VoiceProvider;
}

function usageOf(value: unknown, where: string): VoiceUsage {
  const o = record(value, where);
  return {
    period: text(o, "period", where),
    premiumCharacters: integer(o, "premiumCharacters", where),
    premiumRequests: integer(o, "premiumRequests", where),
  };
}

export function statusOf(value: unknown): VoiceStatus {
  const where = "voice status";
  const o = record(value, where);
  return {
    agentId: text(o, "agentId", where),
    credentialConfigured: flag(o, "credentialConfigured", where),
    credentialSource: text(o, "credentialSource", where),
    credentialStatus: text(o, "credentialStatus", where),
    healthMessage: text(o, "healthMessage", where),
    voiceName: optionalText(o, "voiceName", where),
    sttModel: text(o, "sttModel", where),
    ttsModel: text(o, "ttsModel", where),
    sttProvider: provider(o, "sttProvider", where),
    ttsProvider: provider(o, "ttsProvider", where),
    sttRoute: provider(o, "sttRoute", where),
    ttsRoute: provider(o, "ttsRoute", where),
    sttAvailable: flag(o, "sttAvailable", where),
    ttsAvailable: flag(o, "ttsAvailable", where),
    routeMessage: text(o, "routeMessage", where),
    quotaStatus: text(o, "quotaStatus", where),
    usage: usageOf(o["usage"], where),
    localSttAvailable: flag(o, "localSttAvailable", where),
    activeLocalModel: optionalText(o, "activeLocalModel", where),
  };
}

function voiceOf(value: unknown, where: string): VoiceInfo {
  const o = record(value, where);
  return { voiceId: text(o, "voiceId", where), name: text(o, "name", where), category: optionalText(o, "category", where) };
}

function modelOf(value: unknown, where: string): VoiceModel {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    label: text(o, "label", where),
    sizeLabel: text(o, "sizeLabel", where),
    installed: flag(o, "installed", where),
    active: flag(o, "active", where),
    localSttSupported: flag(o, "localSttSupported", where),
    statusMessage: text(o, "statusMessage", where),
  };
}

const HANDOFF_PREFIX = "/.handoff/";

export function audioLinkOf(value: unknown): VoiceAudioLink {
  const where = "voice audio";
  const o = record(value, where);
  const audioPath = text(o, "audioPath", where);
  if (!audioPath.startsWith(HANDOFF_PREFIX)) throw new ShapeError(`${where}.audioPath`);
  return {
    audioPath,
    audioSize: integer(o, "audioSize", where),
    mimeType: text(o, "mimeType", where),
    fellBack: flag(o, "fellBack", where),
    notice: text(o, "notice", where),
  };
}

export const AUDIO_NOT_LOADED = "The audio could not be loaded. Try Read aloud again.";

export async function readVoiceStatus(agentId: VoiceAgentId): Promise<VoiceStatus> {
  return statusOf(await invoke("read_voice_runtime_status", { input: { agentId } }));
}

export async function updateVoiceSettings(
  agentId: VoiceAgentId,
  change: { sttProvider?: VoiceProvider; ttsProvider?: VoiceProvider; ttsVoiceName?: string },
): Promise<VoiceStatus> {
  return statusOf(await invoke("update_voice_settings", { input: { voiceId: "", agentId, ...change } }));
}

export async function listVoices(agentId: VoiceAgentId): Promise<VoiceInfo[]> {
  return listOf(await invoke("list_elevenlabs_voices", { input: { agentId } }), "voices", voiceOf);
}

export async function listVoiceModels(): Promise<VoiceModel[]> {
  return listOf(await invoke("list_voice_models"), "voice models", modelOf);
}

export async function downloadVoiceModel(modelId: string): Promise<VoiceModel[]> {
  return listOf(await invoke("download_voice_model", { input: { modelId } }), "voice models", modelOf);
}

export async function deleteVoiceModel(modelId: string): Promise<VoiceModel[]> {
  return listOf(await invoke("delete_voice_model", { input: { modelId } }), "voice models", modelOf);
}

/** A wake-word listening session of the local voice service. */
export interface ListenSession {
  readonly sessionId: string;
  readonly keyword: string;
  readonly sampleRate: number;
  readonly finalPass: string;
}

/** One event the service recognised in the audio, passed on as it worded it. */
export interface ListenEvent {
  readonly type: string;
  readonly t: number;
  readonly text: string | null;
  readonly accepted: boolean | null;
  readonly state: string | null;
  readonly source: string | null;
  readonly keyword: string | null;
}

export interface ListenFrameResult {
  readonly events: readonly ListenEvent[];
  readonly state: string;
}

function optionalFlag(o: Fields, key: string, where: string): boolean | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "boolean") throw new ShapeError(`${where}.${key}`);
  return v;
}

export function listenSessionOf(value: unknown): ListenSession {
  const where = "listening session";
  const o = record(value, where);
  return {
    sessionId: text(o, "sessionId", where),
    keyword: text(o, "keyword", where),
    sampleRate: integer(o, "sampleRate", where),
    finalPass: text(o, "finalPass", where),
  };
}

function listenEventOf(value: unknown, where: string): ListenEvent {
  const o = record(value, where);
  const t = o["t"];
  if (typeof t !== "number") throw new ShapeError(`${where}.t`);
  return {
    type: text(o, "type", where),
    t,
    text: optionalText(o, "text", where),
    accepted: optionalFlag(o, "accepted", where),
    state: optionalText(o, "state", where),
    source: optionalText(o, "source", where),
    keyword: optionalText(o, "keyword", where),
  };
}

export function listenFrameResultOf(value: unknown): ListenFrameResult {
  const where = "listening events";
  const o = record(value, where);
  return { events: listOf(o["events"], where, listenEventOf), state: text(o, "state", where) };
}

export async function startWakeWord(): Promise<ListenSession> {
  return listenSessionOf(await invoke("start_voice_listen", { input: { agentId: "agent.velmarr" } }));
}

/** Sends one frame of 16-bit PCM; the service's events for it, in its order. */
export async function pushWakeWordFrame(sessionId: string, pcm: Uint8Array, speaking: boolean): Promise<ListenFrameResult> {
  return listenFrameResultOf(
    await invoke("push_voice_listen_frames", {
      input: { agentId: "agent.velmarr", sessionId, pcmBytes: Array.from(pcm), speaking },
    }),
  );
}

export async function stopWakeWord(sessionId: string): Promise<void> {
  await invoke("stop_voice_listen", { input: { agentId: "agent.velmarr", sessionId } });
}

/** The audio under a handoff path; refuses with the sentence when it is not there. */
function fetchAudio(path: string): Promise<Response> {
  const answered = fetch(path, { cache: "no-store" }).then(
    (response) => {
      if (!response.ok || response.body === null) throw new Error(AUDIO_NOT_LOADED);
      return response;
    },
    () => {
      throw new Error(AUDIO_NOT_LOADED);
    },
  );
  // A request for a place the core gave up is refused with nobody waiting on it.
  answered.catch(() => undefined);
  return answered;
}

/**
 * Asks the core to speak the reply. The page asks for the audio before it
 * exists, at a place the core reserved, so its bytes start flowing the moment
 * the speech is made. Bytes, never a JSON array of numbers, so the page never
 * stalls on them.
 */
export async function readAloud(agentId: VoiceAgentId, replyText: string): Promise<VoiceAudio> {
  const reserved = await invoke("reserve_voice_audio_link");
  if (typeof reserved !== "string" || !reserved.startsWith(HANDOFF_PREFIX)) throw new ShapeError("voice audio reservation");
  const early = fetchAudio(reserved);
  const link = audioLinkOf(
    await invoke("synthesize_voice_audio_link", {
      input: { agentId, text: replyText, contentKind: "finalReply" },
      audioPath: reserved,
    }),
  );
  // The place went before the audio came; the core left it elsewhere.
  const response = await (link.audioPath === reserved ? early : fetchAudio(link.audioPath));
  return { body: response.body!, mimeType: link.mimeType, fellBack: link.fellBack, notice: link.notice };
}
