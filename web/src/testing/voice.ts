// Playback and microphone stand-ins for the voice views' tests: an Audio
// element that loads from the place the core keeps for the page and records
// what it was asked to play, the audio the core leaves there, and a speech
// answer as the core words it.

/** Where spokenAudio's answer says its audio waits. */
export const SPOKEN_AUDIO_PATH = "/.handoff/" + "ab".repeat(32);

/** The core's answer to the page reserving a place for read-aloud audio: SPOKEN_AUDIO_PATH. */
export const SPOKEN_AUDIO_PLACE = { reserve_voice_audio_link: async () => SPOKEN_AUDIO_PATH };

/** What the stand-in elements did: the sources played, and the sources let go unplayed. */
export interface Playback {
  readonly played: string[];
  readonly dropped: string[];
}

/**
 * Replaces Audio with an element that loads as the interface scheme answers:
 * the spoken audio at SPOKEN_AUDIO_PATH once ("canplay"), any other source or
 * a second load refused ("error").
 */
export function recordPlayback(): Playback {
  let served = false;
  const played: string[] = [];
  const dropped: string[] = [];
  (globalThis as { Audio?: unknown }).Audio = class {
    preload = "";
    #src = "";
    readonly #listeners = new Map<string, Set<() => void>>();
    get src() {
      return this.#src;
    }
    set src(value: string) {
      this.#src = value;
      const ok = value === SPOKEN_AUDIO_PATH && !served;
      if (ok) served = true;
      // A source replaced before it loaded reports nothing, as in a browser.
      setTimeout(() => {
        if (this.#src === value) this.#listeners.get(ok ? "canplay" : "error")?.forEach((listener) => listener());
      }, 0);
    }
    addEventListener(type: string, listener: () => void) {
      if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
      this.#listeners.get(type)!.add(listener);
    }
    removeEventListener(type: string, listener: () => void) {
      this.#listeners.get(type)?.delete(listener);
    }
    removeAttribute(name: string) {
      if (name === "src" && this.#src !== "") {
        dropped.push(this.#src);
        this.#src = "";
      }
    }
    load() {}
    play() {
      played.push(this.#src);
      return Promise.resolve();
    }
  };
  return { played, dropped };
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
