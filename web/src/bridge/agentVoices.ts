// Each agent's desired voice, kept in step with the paired phone: the
// current record of every agent, and saving one agent's edit against the
// record the editor showed. Answers are checked for the fields the view
// reads; a refusal comes through as the core worded it.
import { integer, listOf, optionalText, record, text, type Fields } from "./shape";
import { invoke } from "./talix";

export type VoiceSource = "Managed" | "Byok";
export type VoiceRoute = "AppDefault" | "Premium" | "Local";

export interface PremiumVoicePreference {
  readonly voiceId: string;
  readonly voiceName: string;
}

export interface AgentVoicePreferences {
  readonly voiceChoice: string;
  readonly elevenLabsVoiceId: string;
  readonly elevenLabsVoiceName: string;
  readonly elevenLabsVoiceSource: string;
  readonly textToSpeechProvider: string;
  readonly voiceRoute: string | null;
  readonly premiumVoicePreferences: Readonly<Record<string, PremiumVoicePreference>>;
}

export interface AgentProfilePreferenceRecord {
  readonly recordId: string;
  readonly agentId: string;
  readonly revision: number;
  readonly originDeviceId: string;
  readonly voicePreferences: AgentVoicePreferences;
}

function premium(value: unknown, where: string): PremiumVoicePreference {
  const o = record(value, where);
  return { voiceId: text(o, "voiceId", where), voiceName: text(o, "voiceName", where) };
}

function preferences(o: Fields, where: string): AgentVoicePreferences {
  const map = record(o["premiumVoicePreferences"], `${where}.premiumVoicePreferences`);
  const premiumVoicePreferences: Record<string, PremiumVoicePreference> = {};
  for (const [provider, voice] of Object.entries(map)) {
    premiumVoicePreferences[provider] = premium(voice, `${where}.premiumVoicePreferences.${provider}`);
  }
  return {
    voiceChoice: text(o, "voiceChoice", where),
    elevenLabsVoiceId: text(o, "elevenLabsVoiceId", where),
    elevenLabsVoiceName: text(o, "elevenLabsVoiceName", where),
    elevenLabsVoiceSource: text(o, "elevenLabsVoiceSource", where),
    textToSpeechProvider: text(o, "textToSpeechProvider", where),
    voiceRoute: optionalText(o, "voiceRoute", where),
    premiumVoicePreferences,
  };
}

function preferenceRecord(value: unknown, where: string): AgentProfilePreferenceRecord {
  const o = record(value, where);
  return {
    recordId: text(o, "recordId", where),
    agentId: text(o, "agentId", where),
    revision: integer(o, "revision", where),
    originDeviceId: text(o, "originDeviceId", where),
    voicePreferences: preferences(record(o["voicePreferences"], `${where}.voicePreferences`), `${where}.voicePreferences`),
  };
}

export async function readAgentProfilePreferences(): Promise<AgentProfilePreferenceRecord[]> {
  const command = "read_agent_profile_preferences";
  return listOf(await invoke(command), command, preferenceRecord);
}

export async function updateAgentProfilePreferences(
  agentId: string,
  voicePreferences: AgentVoicePreferences,
  expectedRecordId: string | null,
  expectedAccountRef: string,
): Promise<AgentProfilePreferenceRecord> {
  const command = "update_agent_profile_preferences";
  return preferenceRecord(
    await invoke(command, { agentId, voicePreferences, expectedRecordId, expectedAccountRef }),
    command,
  );
}
