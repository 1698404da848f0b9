import { useCallback, useEffect, useRef, useState } from "react";
import {
  PROVIDER_LABELS,
  VOICE_PROVIDERS,
  deleteVoiceModel,
  downloadVoiceModel,
  listVoiceModels,
  listVoices,
  pushWakeWordFrame,
  readVoiceStatus,
  startWakeWord,
  stopWakeWord,
  updateVoiceSettings,
  type ListenEvent,
  type ListenSession,
  type VoiceAgentId,
  type VoiceInfo,
  type VoiceModel,
  type VoiceProvider,
  type VoiceStatus,
} from "../bridge/voice";
import { codeWords } from "./words";
import { errorSentence } from "../bridge/talix";
import { startCapture, type Capture } from "./wakeWordCapture";

/** How many of the latest listening events the card shows. */
const SHOWN_EVENTS = 5;

/** One listening event in words, as the service named it. */
export function eventLine(e: ListenEvent): string {
  const parts = [e.type];
  if (e.keyword !== null && e.keyword !== "") parts.push(`“${e.keyword}”`);
  if (e.text !== null && e.text !== "") parts.push(e.text);
  if (e.accepted !== null) parts.push(e.accepted ? "accepted" : "not accepted");
  return parts.join(" · ");
}

const SESSION_ENDED = "The listening session has ended.";

const AGENTS: ReadonlyArray<{ id: VoiceAgentId; label: string }> = [
  { id: "agent.ruvek", label: "Ruvek" },
  { id: "agent.velmarr", label: "Velmarr" },
];

/**
 * One direction's sentence, as the core words its routes: active, a local
 * fallback, or why nothing can serve.
 */
// The voice status's codes in words; the codes stay in data attributes.
const CREDENTIAL_WORDS: Readonly<Record<string, string>> = {
  connected: "Connected",
  unavailable: "Unavailable",
  unverified: "Not verified yet",
  missing: "No key saved",
};
const QUOTA_WORDS: Readonly<Record<string, string>> = {
  "account-managed": "Managed by your Corvantis account",
  unknown: "Not known yet",
};
const MODEL_WORDS: Readonly<Record<string, string>> = {
  "account-managed": "chosen by your Corvantis account",
  scribe_v2: "ElevenLabs Scribe",
  eleven_flash_v2_5: "ElevenLabs Flash",
  "local.unavailable": "the system voice, not available on this computer",
};

/**
 * The voice credential in words. Without a key the core's sentence promises
 * a local fallback even where the Speech line says there is none here, so
 * the card says what is missing and where to add it.
 */
export function credentialSentence(credentialStatus: string, healthMessage: string): string {
  if (credentialStatus === "missing") return "No ElevenLabs key is saved. Add one under Key vault to use ElevenLabs.";
  return `${codeWords(credentialStatus, CREDENTIAL_WORDS)}: ${healthMessage}`;
}

/** A speech model's id in words: "eleven_flash_v2_5" reads "ElevenLabs Flash". */
export function modelWords(id: string): string {
  if (MODEL_WORDS[id] !== undefined) return MODEL_WORDS[id];
  if (id.startsWith("local.")) return `the system voice (${id.slice("local.".length)})`;
  return codeWords(id);
}

export function routeSentence(selected: VoiceProvider, route: VoiceProvider, available: boolean, kind: "speech" | "transcription"): string {
  const label = PROVIDER_LABELS[selected];
  if (available) return route === selected ? `${label} is active.` : `${label} is unavailable; using the system-local voice as a fallback.`;
  if (selected === "elevenLabs") return "ElevenLabs is selected but no verified API key is available in Vault.";
  if (selected === "openAi") return `OpenAI ${kind} is not available on desktop yet.`;
  return `System-local ${kind} is not available on this device.`;
}

function ProviderPicker(props: {
  label: string;
  value: VoiceProvider;
  onChange: (value: VoiceProvider) => void;
}) {
  return (
    <label>
      {props.label}{" "}
      <select value={props.value} onChange={(e) => props.onChange(e.target.value as VoiceProvider)}>
        {VOICE_PROVIDERS.map((p) => (
          <option key={p} value={p}>
            {PROVIDER_LABELS[p]}
          </option>
        ))}
      </select>
    </label>
  );
}

/** One agent's voice: its status card, the provider and voice pickers, and (Velmarr) the wake word. */
export function AgentVoiceCard({ agentId, label }: { agentId: VoiceAgentId; label: string }) {
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  const [voices, setVoices] = useState<readonly VoiceInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [session, setSession] = useState<ListenSession | null>(null);
  const [events, setEvents] = useState<readonly ListenEvent[]>([]);
  const [listenState, setListenState] = useState("");
  const capture = useRef<Capture | null>(null);
  const mounted = useRef(true);
  // While the switch is starting or stopping listening; a second press then
  // would open a second session and microphone.
  const [switching, setSwitching] = useState(false);

  const refresh = useCallback(async () => {
    try {
      setStatus(await readVoiceStatus(agentId));
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
    try {
      setVoices(await listVoices(agentId));
    } catch {
      setVoices([]);
    }
  }, [agentId]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const change = async (update: Parameters<typeof updateVoiceSettings>[1]) => {
    try {
      setStatus(await updateVoiceSettings(agentId, update));
      setError(null);
      setVoices(await listVoices(agentId).catch(() => []));
    } catch (e) {
      setError(errorSentence(e));
    }
  };

  // Ends the microphone and, unless the service already ended it, the session.
  const endListening = useCallback((ended: ListenSession, tellService: boolean) => {
    capture.current?.stop();
    capture.current = null;
    setSession(null);
    if (tellService) return stopWakeWord(ended.sessionId);
    return Promise.resolve();
  }, []);

  const toggleWakeWord = async () => {
    setSwitching(true);
    try {
      if (session === null) {
        const started = await startWakeWord();
        try {
          capture.current = await startCapture({
            sampleRate: started.sampleRate,
            send: (pcm, speaking) => pushWakeWordFrame(started.sessionId, pcm, speaking),
            onEvents: (result) => {
              setListenState(result.state);
              if (result.events.length > 0) setEvents((shown) => [...shown, ...result.events].slice(-SHOWN_EVENTS));
            },
            onFailure: (reason) => {
              const sentence = errorSentence(reason);
              // A session the service ended needs no stop; any other failure ends it here.
              void endListening(started, sentence !== SESSION_ENDED).catch(() => undefined);
              setError(sentence);
            },
          });
        } catch (e) {
          await stopWakeWord(started.sessionId).catch(() => undefined);
          throw e;
        }
        if (!mounted.current) {
          // The area was left while the microphone opened.
          await endListening(started, true).catch(() => undefined);
          return;
        }
        setEvents([]);
        setListenState("");
        setSession(started);
      } else {
        await endListening(session, true);
      }
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setSwitching(false);
    }
  };

  // Leaving the area ends listening.
  const listening = useRef<ListenSession | null>(null);
  listening.current = session;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (listening.current !== null) void endListening(listening.current, true).catch(() => undefined);
    };
  }, [endListening]);

  return (
    <section className="voice-agent" data-agent={agentId} aria-label={`${label} voice`}>
      <h3>{label}</h3>
      {status && (
        <dl className="voice-status">
          <dt>Speech</dt>
          <dd className="voice-tts-route" data-available={String(status.ttsAvailable)}>
            {routeSentence(status.ttsProvider, status.ttsRoute, status.ttsAvailable, "speech")}
          </dd>
          <dt>Listening</dt>
          <dd className="voice-stt-route" data-available={String(status.sttAvailable)}>
            {routeSentence(status.sttProvider, status.sttRoute, status.sttAvailable, "transcription")}
          </dd>
          <dt>Routes</dt>
          <dd className="voice-route-message">{status.routeMessage}</dd>
          <dt>Credential</dt>
          <dd className="voice-credential" data-status={status.credentialStatus}>
            {credentialSentence(status.credentialStatus, status.healthMessage)}
          </dd>
          <dt>Quota</dt>
          <dd className="voice-quota" data-status={status.quotaStatus}>
            {codeWords(status.quotaStatus, QUOTA_WORDS)}
          </dd>
          <dt>Usage</dt>
          <dd className="voice-usage">
            {status.usage.period}: {status.usage.premiumCharacters} characters in {status.usage.premiumRequests} requests
          </dd>
          <dt>Models</dt>
          <dd className="voice-models-used">
            Listening: {modelWords(status.sttModel)} · Speech: {modelWords(status.ttsModel)}
            {status.activeLocalModel ? ` (local ${status.activeLocalModel})` : ""}
            <details className="voice-model-ids">
              <summary>Details</summary>
              <code>
                {status.sttModel} / {status.ttsModel}
              </code>
            </details>
          </dd>
        </dl>
      )}
      {status && (
        <div className="voice-pickers">
          <ProviderPicker label="Listening" value={status.sttProvider} onChange={(v) => void change({ sttProvider: v })} />
          <ProviderPicker label="Speech" value={status.ttsProvider} onChange={(v) => void change({ ttsProvider: v })} />
          <label>
            Voice{" "}
            <select
              className="voice-name"
              value={status.voiceName ?? ""}
              onChange={(e) => void change({ ttsVoiceName: e.target.value })}
            >
              <option value="">—</option>
              {voices.map((v) => (
                <option key={v.voiceId} value={v.name}>
                  {v.name}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
      {agentId === "agent.velmarr" && (
        <div className="voice-wake">
          <button
            type="button"
            className="voice-wake-word"
            aria-pressed={session !== null}
            disabled={switching}
            onClick={() => void toggleWakeWord()}
          >
            {session === null ? "Listen for the wake word" : "Stop listening"}
          </button>
          {session !== null && (
            <p className="voice-wake-status" role="status">
              {session.keyword !== "" ? `Listening for “${session.keyword}”.` : "Listening for the wake word."}
              {listenState !== "" && <> <span className="voice-wake-state">({listenState})</span></>}
            </p>
          )}
          {events.length > 0 && (
            <ol className="voice-wake-events">
              {events.map((e, i) => (
                <li key={i}>{eventLine(e)}</li>
              ))}
            </ol>
          )}
        </div>
      )}
      {error && (
        <p className="voice-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

/**
 * The local speech models: Delete for one on this computer, Download only
 * where this build can run it. Local speech-to-text is not in every build;
 * then the panel says so once instead of offering downloads that can only
 * be refused.
 */
export function VoiceModels() {
  const [models, setModels] = useState<readonly VoiceModel[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    listVoiceModels().then(setModels, (e) => setError(errorSentence(e)));
  }, []);
  const act = async (run: () => Promise<VoiceModel[]>) => {
    try {
      setModels(await run());
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  // A model this build cannot run and that is not on this computer has
  // nothing to offer.
  const shown = models.filter((m) => m.localSttSupported || m.installed);
  return (
    <section className="voice-models" aria-label="Local speech models">
      <h3>Local speech models</h3>
      {shown.length < models.length && (
        <p className="voice-models-not-in-build">
          Local speech-to-text is not in this build, so there is no speech model to download.
        </p>
      )}
      <ul>
        {shown.map((m) => (
          <li key={m.id} data-model={m.id}>
            {m.label} ({m.sizeLabel}) {m.active ? "active" : m.installed ? "installed" : "not installed"} —{" "}
            {m.statusMessage}{" "}
            {m.localSttSupported && (
              <button type="button" onClick={() => void act(() => downloadVoiceModel(m.id))}>
                Download
              </button>
            )}
            {m.installed && (
              <button type="button" onClick={() => void act(() => deleteVoiceModel(m.id))}>
                Delete
              </button>
            )}
          </li>
        ))}
      </ul>
      {error && (
        <p className="voice-models-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

/** The Settings area's Voice panel: each agent's voice and the local models. */
export function VoiceSettings() {
  return (
    <section className="voice-settings" aria-label="Voice">
      <h2>Voice</h2>
      {AGENTS.map((a) => (
        <AgentVoiceCard key={a.id} agentId={a.id} label={a.label} />
      ))}
      <VoiceModels />
    </section>
  );
}
