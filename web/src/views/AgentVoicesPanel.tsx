import { useCallback, useEffect, useState } from "react";
import {
  readAgentProfilePreferences,
  updateAgentProfilePreferences,
  type AgentProfilePreferenceRecord,
  type AgentVoicePreferences,
} from "../bridge/agentVoices";

export const AGENT_VOICES_NOTE =
  "These are desired preferences. Playback also needs a working voice provider on the device. API keys and sign-in tokens are never included.";
export const AGENT_VOICES_SAVED =
  "Saved on this computer. Your paired phone receives these preferences when it syncs.";
export const AGENT_VOICES_NOT_SAVED =
  "Preferences were not saved. They may have changed on another device. Refresh voices and try again.";
export const AGENT_VOICES_NOT_LOADED = "Voice preferences could not be loaded. Reconnect your account and refresh.";
const TEXT_LIMIT = 128;

/** The agents the panel offers, besides those that already have a record. */
export interface VoiceAgent {
  readonly id: string;
  readonly name: string;
}

const BUILT_IN: readonly VoiceAgent[] = [
  { id: "velmarr", name: "Velmarr" },
  { id: "ruvek", name: "Ruvek" },
];

const SOURCES: ReadonlyArray<[string, string]> = [
  ["Managed", "Managed by Ondova"],
  ["Byok", "My provider account"],
];
const ROUTES: ReadonlyArray<[string, string]> = [
  ["AppDefault", "Use device’s app default"],
  ["Premium", "Preferred premium voice"],
  ["Local", "Local system voice"],
];

/** Where the form starts for an agent that has no saved version. */
export function defaultVoicePreferences(agentVoiceId?: string | null): AgentVoicePreferences {
  return {
    voiceChoice: "System default",
    elevenLabsVoiceId: agentVoiceId ?? "",
    elevenLabsVoiceName: "",
    elevenLabsVoiceSource: "Managed",
    textToSpeechProvider: "Use app default",
    voiceRoute: "AppDefault",
    premiumVoicePreferences: {},
  };
}

type Load = { state: "reading" } | { state: "read"; records: AgentProfilePreferenceRecord[] } | { state: "failed" };

/**
 * "Agent voices": each agent's desired voice, edited here and kept in step
 * with the paired phone. A save names the record the form was opened from
 * and the account it belongs to, so an edit made meanwhile on the phone or
 * after an account change is refused rather than overwritten. Every text
 * the phone supplied is shown as text.
 */
export function AgentVoicesPanel({ accountRef, agents }: { accountRef: string | null; agents: readonly VoiceAgent[] }) {
  const [load, setLoad] = useState<Load>({ state: "reading" });
  const [selected, setSelected] = useState<string | null>(null);
  const [draft, setDraft] = useState<AgentVoicePreferences | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const refresh = useCallback(() => {
    setLoad({ state: "reading" });
    readAgentProfilePreferences().then(
      (records) => setLoad({ state: "read", records }),
      () => setLoad({ state: "failed" }),
    );
  }, []);
  useEffect(refresh, [refresh]);

  const records = load.state === "read" ? load.records : [];
  const current = (id: string) => records.find((r) => r.agentId === id) ?? null;
  const offered: VoiceAgent[] = [...BUILT_IN, ...agents.filter((a) => !BUILT_IN.some((b) => b.id === a.id))];
  for (const r of records) if (!offered.some((a) => a.id === r.agentId)) offered.push({ id: r.agentId, name: r.agentId });

  const open = (id: string) => {
    setSelected(id);
    setSentence(null);
    setDraft(current(id)?.voicePreferences ?? defaultVoicePreferences());
  };
  const edit = (change: Partial<AgentVoicePreferences>) => setDraft((d) => (d ? { ...d, ...change } : d));
  const save = () => {
    if (!selected || !draft || !accountRef) return;
    setSaving(true);
    setSentence(null);
    updateAgentProfilePreferences(selected, draft, current(selected)?.recordId ?? null, accountRef).then(
      (saved) => {
        setLoad({ state: "read", records: [...records.filter((r) => r.agentId !== saved.agentId), saved] });
        setDraft(saved.voicePreferences);
        setSentence(AGENT_VOICES_SAVED);
        setSaving(false);
      },
      () => {
        setSentence(AGENT_VOICES_NOT_SAVED);
        setSaving(false);
      },
    );
  };

  const field = (label: string, key: "voiceChoice" | "elevenLabsVoiceId" | "elevenLabsVoiceName" | "textToSpeechProvider") => (
    <label>
      {label}
      <input
        name={key}
        maxLength={TEXT_LIMIT}
        value={draft ? draft[key] : ""}
        onChange={(e) => edit({ [key]: e.target.value })}
      />
    </label>
  );

  return (
    <section className="agent-voices" aria-labelledby="agent-voices-title">
      <h2 id="agent-voices-title">Agent voices</h2>
      <p className="agent-voices-note">{AGENT_VOICES_NOTE}</p>
      {load.state === "reading" && <p>Reading voice preferences…</p>}
      {load.state === "failed" && (
        <p className="agent-voices-error" role="alert">
          {AGENT_VOICES_NOT_LOADED}
        </p>
      )}
      <button type="button" onClick={refresh}>
        Refresh voices
      </button>
      {load.state === "read" && (
        <ul className="agent-voices-agents">
          {offered.map((agent) => (
            <li key={agent.id}>
              <button type="button" aria-pressed={selected === agent.id} onClick={() => open(agent.id)}>
                {agent.name}
              </button>
            </li>
          ))}
        </ul>
      )}
      {selected && draft && (
        <form
          className="agent-voices-form"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          {field("Local voice preference", "voiceChoice")}
          {field("Voice ID", "elevenLabsVoiceId")}
          {field("Voice name", "elevenLabsVoiceName")}
          <label>
            Voice access
            <select
              name="elevenLabsVoiceSource"
              value={draft.elevenLabsVoiceSource}
              onChange={(e) => edit({ elevenLabsVoiceSource: e.target.value })}
            >
              {SOURCES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          {field("Preferred voice provider", "textToSpeechProvider")}
          <label>
            Voice routing
            <select
              name="voiceRoute"
              value={draft.voiceRoute ?? "AppDefault"}
              onChange={(e) => edit({ voiceRoute: e.target.value })}
            >
              {ROUTES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <fieldset>
            <legend>Other saved premium voices</legend>
            {Object.entries(draft.premiumVoicePreferences).map(([provider, voice]) => (
              <label key={provider} className="agent-voices-premium">
                {provider}
                <input
                  name={`premium:${provider}`}
                  maxLength={TEXT_LIMIT}
                  value={voice.voiceId}
                  onChange={(e) =>
                    edit({
                      premiumVoicePreferences: {
                        ...draft.premiumVoicePreferences,
                        [provider]: { ...voice, voiceId: e.target.value },
                      },
                    })
                  }
                />
                <span className="agent-voices-premium-name">{voice.voiceName || "Saved voice"}</span>
              </label>
            ))}
          </fieldset>
          <button type="submit" disabled={saving || !accountRef}>
            Save voice
          </button>
        </form>
      )}
      {sentence && (
        <p className="agent-voices-sentence" role="status">
          {sentence}
        </p>
      )}
    </section>
  );
}
