// Playback and microphone stand-ins for the voice views' tests: the place
// the core keeps read-aloud audio in (fetched once), a Web Audio context and
// an Audio element that record what they were asked to play, and a speech
// answer as the core words it.

/** Where spokenAudio's answer says its audio waits. */
export const SPOKEN_AUDIO_PATH = "/.handoff/" + "ab".repeat(32);

/** The core's answer to the page reserving a place for read-aloud audio: SPOKEN_AUDIO_PATH. */
export const SPOKEN_AUDIO_PLACE = { reserve_voice_audio_link: async () => SPOKEN_AUDIO_PATH };

/** A WAV of 16-bit PCM: `rate` Hz, `channels`, the given samples (interleaved). */
export function wavBytes(samples: number[], rate = 22_050, channels = 1): Uint8Array {
  const out = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(out.buffer);
  const ascii = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  ascii(0, "RIFF");
  view.setUint32(4, 36 + samples.length * 2, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * 2, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => view.setInt16(44 + i * 2, s, true));
  return out;
}

/** What the stand-ins played: "pcm:<rate>:<channels>:<frames>" per Web Audio block, "blob:<type>:<size>" per element. */
export interface Playback {
  readonly played: string[];
  /** The samples of every Web Audio block, first channel, in [-1, 1). */
  readonly samples: number[];
}

let recording: Playback = { played: [], samples: [] };

/**
 * Replaces fetch (SPOKEN_AUDIO_PATH answers `audio` once, with `mimeType`,
 * in `pieces` bytes at a time, then refuses, as the core does), AudioContext,
 * Audio and URL.createObjectURL. The default audio is four samples at
 * 22,050 Hz, mono, arriving whole.
 */
export function recordPlayback(
  audio: Uint8Array = wavBytes([0, 16384, -16384, 32767]),
  mimeType = "audio/wav",
  pieces = 1 << 20,
): Playback {
  let fetched = false;
  (globalThis as { fetch?: unknown }).fetch = async (path: string) => {
    if (path !== SPOKEN_AUDIO_PATH || fetched) throw new TypeError("Load failed");
    fetched = true;
    let at = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (at >= audio.length) controller.close();
        else controller.enqueue(audio.slice(at, (at += pieces)));
      },
    });
    return new Response(body, { headers: { "Content-Type": mimeType } });
  };
  const played: string[] = [];
  const samples: number[] = [];
  // The page keeps its one context across tests: contexts made earlier record here too.
  recording = { played, samples };
  (globalThis as { AudioContext?: unknown }).AudioContext = class {
    state = "running";
    currentTime = 0;
    readonly destination = {};
    createBuffer(channels: number, frames: number, rate: number) {
      const data = Array.from({ length: channels }, () => new Float32Array(frames));
      return { numberOfChannels: channels, length: frames, sampleRate: rate, duration: frames / rate, getChannelData: (c: number) => data[c]! };
    }
    createBufferSource() {
      const source = {
        buffer: null as null | { numberOfChannels: number; length: number; sampleRate: number; getChannelData(c: number): Float32Array },
        connect() {},
        disconnect() {},
        stop() {},
        start() {
          const b = source.buffer!;
          recording.played.push(`pcm:${b.sampleRate}:${b.numberOfChannels}:${b.length}`);
          recording.samples.push(...b.getChannelData(0));
        },
      };
      return source;
    }
    resume() {
      return Promise.resolve();
    }
  };
  const blobs = new Map<string, Blob>();
  (URL as unknown as { createObjectURL: (b: Blob) => string }).createObjectURL = (b: Blob) => {
    const url = `blob:${b.type}:${b.size}`;
    blobs.set(url, b);
    return url;
  };
  (URL as unknown as { revokeObjectURL: (url: string) => void }).revokeObjectURL = () => undefined;
  (globalThis as { Audio?: unknown }).Audio = class {
    constructor(readonly src: string) {}
    addEventListener() {}
    pause() {}
    play() {
      played.push(this.src);
      return Promise.resolve();
    }
  };
  return { played, samples };
}

/** A `synthesize_voice_audio_link` answer: four WAV bytes, local speech after a premium failure when `notice` is given. */
export function spokenAudio(notice?: string) {
  return {
    audioPath: SPOKEN_AUDIO_PATH,
    audioSize: 52,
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
