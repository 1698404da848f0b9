// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { bridgeAnswering, button, callsOf, click, deferred, render, settle, text, texts, unmount } from "../testing/dom";
import { SPOKEN_AUDIO_PATH, SPOKEN_AUDIO_PLACE, fakeMicrophone, recordPlayback, spokenAudio } from "../testing/voice";
import { ReadAloudButton } from "./ReadAloudButton";
import { VoiceSettings, routeSentence } from "./VoiceSettings";

afterEach(() => unmount());

function status(agentId: string, changes: Record<string, unknown> = {}) {
  return {
    accountBound: true,
    agentId,
    provider: "systemLocal",
    credentialConfigured: false,
    credentialSource: "none",
    credentialStatus: "missing",
    healthMessage: "No ElevenLabs key is saved in Vault. Premium voice will use the local fallback until a key is added and verified in Vault.",
    lastCheckedAt: null,
    voiceId: "",
    voiceName: null,
    sttModel: "scribe_v2",
    ttsModel: "eleven_flash_v2_5",
    maxRecordingBytes: 12582912,
    rawSecretExposed: false,
    updatedAt: "2026-12-28T10:00:00Z",
    sttProvider: "elevenLabs",
    ttsProvider: "systemLocal",
    sttRoute: "elevenLabs",
    ttsRoute: "systemLocal",
    sttAvailable: false,
    ttsAvailable: true,
    routeMessage: "ElevenLabs is selected but no verified API key is available in Vault.",
    quotaStatus: "unknown",
    usage: { period: "2026-12", premiumCharacters: 12, premiumRequests: 1 },
    localSttSupported: false,
    localSttAvailable: false,
    activeLocalModel: null,
    ...changes,
  };
}

const MODELS = [
  { id: "ggml-base.en", label: "Base English", sizeBytes: 147964211, sizeLabel: "148 MB", installed: false, active: false, localSttSupported: false, statusMessage: "Local STT is unavailable in this build." },
];

describe("Voice settings", () => {
  it("shows each agent's routes, credential and usage, and the model refusal", async () => {
    const invoke = bridgeAnswering({
      read_voice_runtime_status: async (args) => status((args as { input: { agentId: string } }).input.agentId),
      list_elevenlabs_voices: async () => [{ voiceId: "ruvek", name: "Ruvek", category: "local" }],
      list_voice_models: async () => MODELS,
      download_voice_model: () => Promise.reject("Local STT is unavailable in this build; no model was downloaded."),
    });
    const page = await render(<VoiceSettings />);
    expect(text(page, '[data-agent="agent.ruvek"] .voice-tts-route')).toBe("System local is active.");
    expect(text(page, '[data-agent="agent.ruvek"] .voice-stt-route')).toBe(
      "ElevenLabs is selected but no verified API key is available in Vault.",
    );
    expect(text(page, '[data-agent="agent.ruvek"] .voice-usage')).toBe("2026-12: 12 characters in 1 requests");
    expect(callsOf(invoke, "read_voice_runtime_status").map((a) => (a.input as { agentId: string }).agentId)).toEqual([
      "agent.ruvek",
      "agent.velmarr",
    ]);
    // Regression: the models line read "scribe_v2 / eleven_flash_v2_5" and
    // the quota "unknown"; the ids stay under Details.
    expect(text(page, '[data-agent="agent.ruvek"] .voice-models-used')).toBe(
      "Listening: ElevenLabs Scribe · Speech: ElevenLabs FlashDetailsscribe_v2 / eleven_flash_v2_5",
    );
    expect(text(page, '[data-agent="agent.ruvek"] .voice-quota')).toBe("Not known yet");
    // Regression: without a key the line read "No key saved: No ElevenLabs
    // key is saved in Vault. Premium voice will use the local fallback…"
    // beside "System-local speech is not available on this device".
    expect(text(page, '[data-agent="agent.ruvek"] .voice-credential')).toBe(
      "No ElevenLabs key is saved. Add one under Key vault to use ElevenLabs.",
    );
    // Regression: a model this build cannot run offered Download, which could
    // only answer "unavailable in this build".
    expect(page.querySelector('[data-model="ggml-base.en"]')).toBeNull();
    expect(text(page, ".voice-models-not-in-build")).toBe(
      "Local speech-to-text is not in this build, so there is no speech model to download.",
    );
    expect(callsOf(invoke, "download_voice_model")).toEqual([]);
  });

  it("offers Download where the build can run the model, and shows its refusal", async () => {
    bridgeAnswering({
      read_voice_runtime_status: async (args) =>
        status((args as { input: { agentId: string } }).input.agentId, { sttModel: "account-managed", ttsModel: "local.unavailable" }),
      list_elevenlabs_voices: async () => [],
      list_voice_models: async () => [{ ...MODELS[0], localSttSupported: true, statusMessage: "Ready to download." }],
      download_voice_model: () => Promise.reject("The model host could not be reached; no model was downloaded."),
    });
    const page = await render(<VoiceSettings />);
    expect(text(page, '[data-agent="agent.ruvek"] .voice-models-used')).toContain(
      "Listening: chosen by your Corvantis account · Speech: the system voice, not available on this computer",
    );
    expect(page.querySelector(".voice-models-not-in-build")).toBeNull();
    await click(button(page.querySelector('[data-model="ggml-base.en"]')!, "Download"));
    expect(text(page, ".voice-models-error")).toBe("The model host could not be reached; no model was downloaded.");
  });

  it("words every route as the core does", () => {
    expect(routeSentence("systemLocal", "systemLocal", false, "speech")).toBe("System-local speech is not available on this device.");
    expect(routeSentence("elevenLabs", "systemLocal", true, "speech")).toBe(
      "ElevenLabs is unavailable; using the system-local voice as a fallback.",
    );
    expect(routeSentence("openAi", "openAi", false, "transcription")).toBe("OpenAI transcription is not available on desktop yet.");
  });
});

describe("Read aloud", () => {
  it("plays the reply's audio with its MIME type and shows the fallback notice", async () => {
    const { played } = recordPlayback();
    const invoke = bridgeAnswering({
      ...SPOKEN_AUDIO_PLACE,
      synthesize_voice_audio_link: async () =>
        spokenAudio("ElevenLabs speech generation failed with HTTP 500. Continuing with the local system voice."),
    });
    const page = await render(<ReadAloudButton agentId="agent.ruvek" text="Hello" />);
    await click(button(page, "Read aloud"));
    expect(played).toEqual(["pcm:22050:1:4"]);
    expect(text(page, ".read-aloud-note")).toBe(
      "ElevenLabs speech generation failed with HTTP 500. Continuing with the local system voice.",
    );
    expect(callsOf(invoke, "synthesize_voice_audio_link")[0]).toEqual({
      input: { agentId: "agent.ruvek", text: "Hello", contentKind: "finalReply" }, audioPath: SPOKEN_AUDIO_PATH,
    });
  });

  it("says the audio could not be loaded when the core's audio was already taken", async () => {
    const { played } = recordPlayback();
    bridgeAnswering({ ...SPOKEN_AUDIO_PLACE, synthesize_voice_audio_link: async () => spokenAudio() });
    const page = await render(<ReadAloudButton agentId="agent.ruvek" text="Hello" />);
    await click(button(page, "Read aloud"));
    // The same place again: the core hands its audio over only once.
    await click(button(page, "Read aloud"));
    expect(played).toEqual(["pcm:22050:1:4"]);
    expect(text(page, ".read-aloud-note")).toBe("The audio could not be loaded. Try Read aloud again.");
  });

  it("plays the audio where the core left it when the place it reserved went first", async () => {
    const { played } = recordPlayback();
    const gone = "/.handoff/" + "cd".repeat(32);
    bridgeAnswering({ reserve_voice_audio_link: async () => gone, synthesize_voice_audio_link: async () => spokenAudio() });
    const page = await render(<ReadAloudButton agentId="agent.ruvek" text="Hello" />);
    await click(button(page, "Read aloud"));
    expect(played).toEqual(["pcm:22050:1:4"]);
    expect(page.querySelector(".read-aloud-note")).toBeNull();
  });

  it("shows a refusal and plays nothing", async () => {
    const { played } = recordPlayback();
    bridgeAnswering({
      ...SPOKEN_AUDIO_PLACE,
      synthesize_voice_audio_link: () => Promise.reject("The local voice service did not answer. Is it running?"),
    });
    const page = await render(<ReadAloudButton agentId="agent.ruvek" text="Hello" />);
    await click(button(page, "Read aloud"));
    expect(text(page, ".read-aloud-note")).toBe("The local voice service did not answer. Is it running?");
    expect(played).toEqual([]);
  });

  it("plays hosted speech, which is not a PCM WAV, through an Audio element once whole", async () => {
    const mp3 = new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0]);
    const { played } = recordPlayback(mp3, "audio/mpeg", 3);
    bridgeAnswering({
      ...SPOKEN_AUDIO_PLACE,
      synthesize_voice_audio_link: async () => ({ ...spokenAudio(), mimeType: "audio/mpeg", audioSize: mp3.length }),
    });
    const page = await render(<ReadAloudButton agentId="agent.ruvek" text="Hello" />);
    await click(button(page, "Read aloud"));
    expect(played).toEqual(["blob:audio/mpeg:10"]);
  });
});

describe("Wake word", () => {
  const session = { sessionId: "s1", keyword: "velmarr", sampleRate: 16000, finalPass: "local" };
  function listeningBridge(frames: (args: Record<string, unknown>) => Promise<unknown>) {
    return bridgeAnswering({
      read_voice_runtime_status: async (args) => status((args as { input: { agentId: string } }).input.agentId),
      list_elevenlabs_voices: async () => [],
      list_voice_models: async () => MODELS,
      start_voice_listen: async () => session,
      push_voice_listen_frames: frames,
      stop_voice_listen: async () => null,
    });
  }
  const velmarr = (page: HTMLElement) => page.querySelector<HTMLElement>('[data-agent="agent.velmarr"]')!;
  const firstSamples = (invoke: ReturnType<typeof bridgeAnswering>) =>
    callsOf(invoke, "push_voice_listen_frames").map((a) => {
      const bytes = (a.input as { pcmBytes: number[] }).pcmBytes;
      return new DataView(Uint8Array.from(bytes).buffer).getInt16(0, true);
    });
  async function capture(mic: ReturnType<typeof fakeMicrophone>, samples: Float32Array) {
    await act(async () => void mic.feed(samples));
    await settle();
  }

  it("sends the microphone's frames in order while listening, shows the events and stops with the switch", async () => {
    const mic = fakeMicrophone(16_000);
    let t = 0;
    const invoke = listeningBridge(async () => ({
      events: [{ type: "wake", t: ++t, text: null, accepted: true, state: null, source: "local", keyword: "velmarr" }],
      state: "awake",
    }));
    const page = await render(<VoiceSettings />);
    await click(button(velmarr(page), "Listen for the wake word"));
    expect(text(page, ".voice-wake-status")).toBe("Listening for “velmarr”.");
    await capture(mic, Float32Array.from([...new Float32Array(1280).fill(0.25), ...new Float32Array(1280).fill(-0.5)]));
    await capture(mic, new Float32Array(1280).fill(0.5));
    expect(firstSamples(invoke)).toEqual([8192, -16384, 16384]);
    const [first] = callsOf(invoke, "push_voice_listen_frames");
    expect(first!.input).toMatchObject({ agentId: "agent.velmarr", sessionId: "s1", speaking: true });
    expect((first!.input as { pcmBytes: number[] }).pcmBytes).toHaveLength(2560);
    expect(texts(page, ".voice-wake-events li")).toEqual(["wake · “velmarr” · accepted", "wake · “velmarr” · accepted", "wake · “velmarr” · accepted"]);
    expect(text(page, ".voice-wake-state")).toBe("(awake)");

    await click(button(velmarr(page), "Stop listening"));
    expect(callsOf(invoke, "stop_voice_listen")).toEqual([{ input: { agentId: "agent.velmarr", sessionId: "s1" } }]);
    expect(mic.state.tracksStopped).toBe(1);
    expect(mic.feed(new Float32Array(1280))).toBe(false);
    expect(text(page, ".voice-wake-status")).toBeNull();
  });

  it("opens one session however often the switch is pressed while it starts", async () => {
    const mic = fakeMicrophone(16_000);
    const starting = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_voice_runtime_status: async (args) => status((args as { input: { agentId: string } }).input.agentId),
      list_elevenlabs_voices: async () => [],
      list_voice_models: async () => MODELS,
      start_voice_listen: () => starting.promise,
      stop_voice_listen: async () => null,
    });
    const page = await render(<VoiceSettings />);
    const toggle = button(velmarr(page), "Listen for the wake word");
    await click(toggle);
    expect(toggle.disabled).toBe(true);
    await click(toggle);
    await act(async () => starting.resolve(session));
    await settle();
    expect(callsOf(invoke, "start_voice_listen")).toHaveLength(1);
    expect(mic.state.requests).toHaveLength(1);
    expect(button(velmarr(page), "Stop listening").disabled).toBe(false);
  });

  it("ends listening when the view closes, the service ends the session or the microphone is refused", async () => {
    // The view closes while listening: the microphone and the session end.
    let mic = fakeMicrophone(16_000);
    let invoke = listeningBridge(async () => ({ events: [], state: "" }));
    let page = await render(<VoiceSettings />);
    await click(button(velmarr(page), "Listen for the wake word"));
    unmount();
    await settle();
    expect(mic.state.tracksStopped).toBe(1);
    expect(callsOf(invoke, "stop_voice_listen")).toHaveLength(1);

    // The view closes while the microphone is opening: both end once it has.
    const opening = deferred<unknown>();
    mic = fakeMicrophone(16_000);
    const grant = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    Object.defineProperty(navigator.mediaDevices, "getUserMedia", {
      configurable: true,
      value: async (c: MediaStreamConstraints) => (await opening.promise, grant(c)),
    });
    invoke = listeningBridge(async () => ({ events: [], state: "" }));
    page = await render(<VoiceSettings />);
    await click(button(velmarr(page), "Listen for the wake word"));
    unmount();
    // The page's bridge outlives the view.
    (globalThis as { talix?: unknown }).talix = { invoke, listen: () => () => {} };
    await act(async () => opening.resolve(null));
    await settle();
    expect(mic.state.tracksStopped).toBe(1);
    expect(callsOf(invoke, "stop_voice_listen")).toHaveLength(1);

    // The service ended the session: its sentence shows and no stop is sent.
    mic = fakeMicrophone(16_000);
    invoke = listeningBridge(() => Promise.reject("The listening session has ended."));
    page = await render(<VoiceSettings />);
    await click(button(velmarr(page), "Listen for the wake word"));
    await capture(mic, new Float32Array(1280));
    expect(text(page, '[data-agent="agent.velmarr"] .voice-error')).toBe("The listening session has ended.");
    expect(mic.state.tracksStopped).toBe(1);
    expect(callsOf(invoke, "stop_voice_listen")).toHaveLength(0);
    expect(button(velmarr(page), "Listen for the wake word")).toBeTruthy();
    unmount();

    // The microphone is refused: the new session is stopped again.
    fakeMicrophone(16_000, "NotAllowedError");
    invoke = listeningBridge(async () => ({ events: [], state: "" }));
    page = await render(<VoiceSettings />);
    await click(button(velmarr(page), "Listen for the wake word"));
    expect(text(page, '[data-agent="agent.velmarr"] .voice-error')).toBe(
      "TALIX OS was not allowed to use the microphone. Allow microphone access for TALIX OS and try again.",
    );
    expect(callsOf(invoke, "stop_voice_listen")).toHaveLength(1);
    expect(callsOf(invoke, "push_voice_listen_frames")).toHaveLength(0);
  });
});
