// Playback and microphone stand-ins for the voice views' tests: an Audio
// element that records what it was asked to play, blob URLs that name their
// MIME type and size, the audio the core leaves for the page, and a speech
// answer as the core words it.

/** Where spokenAudio's answer says its audio waits. */
export const SPOKEN_AUDIO_PATH = "/.handoff/" + "ab".repeat(32);

/**
 * Replaces Audio, URL.createObjectURL and fetch (which answers the four WAV
 * bytes once at SPOKEN_AUDIO_PATH, then refuses, as the core does); returns
 * the sources played, in order.
 */
export function recordPlayback(): string[] {
  let fetched = false;
  (globalThis as { fetch?: unknown }).fetch = async (path: string) => {
    if (path !== SPOKEN_AUDIO_PATH || fetched) throw new TypeError("Load failed");
    fetched = true;
    return new Response(new Uint8Array([82, 73, 70, 70]), { headers: { "Content-Type": "audio/wav" } });
  };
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

/** A `synthesize_voice_audio_link` answer: four WAV bytes, local speech after a premium failure when `notice` is given. */
export function spokenAudio(notice?: string) {
  return {
    audioPath: SPOKEN_AUDIO_PATH,
    audioSize: 4,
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

/**
 * A microphone for the capture: navigator.mediaDevices.getUserMedia gives a
 * stream of one track, and AudioContext is a context at `rate` Hz whose
 * script processor is fed by `feed`. `refuse` makes getUserMedia fail with
 * that error name.
 */
export function fakeMicrophone(rate = 48_000, refuse?: string) {
  const state = { tracksStopped: 0, contextsClosed: 0, requests: [] as unknown[] };
  let processor: { onaudioprocess: ((e: unknown) => void) | null } | null = null;
  const track = { stop: () => void state.tracksStopped++, addEventListener: () => undefined };
  Object.defineProperty(globalThis.navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: async (constraints: unknown) => {
        state.requests.push(constraints);
        if (refuse !== undefined) throw Object.assign(new Error(refuse), { name: refuse });
        return { getTracks: () => [track] };
      },
    },
  });
  (globalThis as { AudioContext?: unknown }).AudioContext = class {
    readonly sampleRate = rate;
    readonly destination = {};
    createMediaStreamSource() {
      return { connect() {}, disconnect() {} };
    }
    createScriptProcessor() {
      processor = { onaudioprocess: null, connect() {}, disconnect() {} } as typeof processor & object;
      return processor;
    }
    resume() {
      return Promise.resolve();
    }
    close() {
      state.contextsClosed++;
      return Promise.resolve();
    }
  };
  return {
    state,
    /** Hands `samples` to the processor as one captured block; false when nothing listens. */
    feed(samples: Float32Array): boolean {
      if (processor?.onaudioprocess == null) return false;
      processor.onaudioprocess({ inputBuffer: { getChannelData: () => samples } });
      return true;
    },
  };
}
