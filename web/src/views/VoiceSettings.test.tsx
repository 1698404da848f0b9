// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, render, text, unmount } from "../testing/dom";
import { recordPlayback, spokenAudio } from "../testing/voice";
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
    healthMessage: "No ElevenLabs key is saved in Vault.",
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
  { id: "ggml-base.en", label: "Base English", sizeBytes: 147964211, sizeLabel: "148 MB", installed: false, active: false, localSttSupported: false, statusMessage: "Local STT is unavailable in this Windows build." },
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
    await click(button(page.querySelector('[data-model="ggml-base.en"]')!, "Download"));
    expect(text(page, ".voice-models-error")).toBe("Local STT is unavailable in this build; no model was downloaded.");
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
    const played = recordPlayback();
    const invoke = bridgeAnswering({
      synthesize_voice_audio: async () =>
        spokenAudio("ElevenLabs speech generation failed with HTTP 500. Continuing with the local system voice."),
    });
    const page = await render(<ReadAloudButton agentId="agent.ruvek" text="Hello" />);
    await click(button(page, "Read aloud"));
    expect(played).toEqual(["blob:audio/wav:4"]);
    expect(text(page, ".read-aloud-note")).toBe(
      "ElevenLabs speech generation failed with HTTP 500. Continuing with the local system voice.",
    );
    expect(callsOf(invoke, "synthesize_voice_audio")[0]).toEqual({
      input: { agentId: "agent.ruvek", text: "Hello", contentKind: "finalReply" },
    });
  });
});
