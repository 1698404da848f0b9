// Playback and microphone stand-ins for the voice views' tests: an Audio
// element that records what it was asked to play, blob URLs that name their
// MIME type and size, and a speech answer as the core words it.

/** Replaces Audio and URL.createObjectURL; returns the sources played, in order. */
export function recordPlayback(): string[] {
  const played: string[] = [];
  (globalThis as { Audio?: unknown }).Audio = class {
    constructor(readonly src: string) {}
    addEventListener() {}
    play() {
      played.push(this.src);
      return Promise.resolve();
    }
  };
  (URL as unknown as { createObjectURL: (b: Blob) => string }).createObjectURL = (b: Blob) => `blob:${b.type}:${b.size}`;
  return played;
}

/** A `synthesize_voice_audio` answer: four WAV bytes, local speech after a premium failure when `notice` is given. */
export function spokenAudio(notice?: string) {
  return {
    audioBytes: [82, 73, 70, 70],
    mimeType: "audio/wav",
    model: "local.espeak",
    voiceId: "velmarr",
    selectedProvider: notice === undefined ? "systemLocal" : "elevenLabs",
    effectiveProvider: "systemLocal",
    fellBack: notice !== undefined,
    notice: notice ?? "",
    usage: { period: "", premiumCharacters: 0, premiumRequests: 0 },
  };
}
