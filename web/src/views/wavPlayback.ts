// Read-aloud audio played as it arrives. A WAV of 16-bit PCM (what the local
// voice answers) goes through Web Audio from its first bytes, block after
// block on one timeline, so playback starts without waiting for megabytes to
// cross into the page or for a media element to probe them. Anything else
// (hosted speech's MP3) plays through an Audio element once it is whole.

/** How a WAV's samples are laid out; `dataBytes` null when the header gives no usable length. */
export interface WavFormat {
  readonly channels: number;
  readonly sampleRate: number;
  readonly dataOffset: number;
  readonly dataBytes: number | null;
}

/** A header is looked for in this many first bytes, no further. */
export const MAX_WAV_HEADER_BYTES = 65_536;
const MAX_CHANNELS = 8;
// The sample rates a Web Audio buffer accepts everywhere.
const MIN_RATE = 8_000;
const MAX_RATE = 192_000;

function tag(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(bytes[at]!, bytes[at + 1]!, bytes[at + 2]!, bytes[at + 3]!);
}

/**
 * The layout of a WAV of 16-bit integer PCM from its first bytes: "more" while
 * the header is not all there yet, null when this is not such a WAV (another
 * encoding, a broken header, or none within MAX_WAV_HEADER_BYTES).
 */
export function readWavHeader(head: Uint8Array): WavFormat | "more" | null {
  if (head.length < 12) return head.length < 4 || tag(head, 0) === "RIFF" ? "more" : null;
  if (tag(head, 0) !== "RIFF" || tag(head, 8) !== "WAVE") return null;
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  let at = 12;
  let format: { channels: number; sampleRate: number } | null = null;
  while (at + 8 <= head.length) {
    const id = tag(head, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "data") {
      if (format === null) return null;
      // A streamed WAV may give 0 or a placeholder; then the data runs to the end.
      const whole = size > 0 && size !== 0xffffffff && size % (2 * format.channels) === 0;
      return { ...format, dataOffset: body, dataBytes: whole ? size : null };
    }
    if (id === "fmt ") {
      if (size < 16) return null;
      if (body + 16 > head.length) return body + 16 > MAX_WAV_HEADER_BYTES ? null : "more";
      const encoding = view.getUint16(body, true);
      const channels = view.getUint16(body + 2, true);
      const sampleRate = view.getUint32(body + 4, true);
      const bits = view.getUint16(body + 14, true);
      if (encoding !== 1 || bits !== 16) return null;
      if (channels < 1 || channels > MAX_CHANNELS || sampleRate < MIN_RATE || sampleRate > MAX_RATE) return null;
      format = { channels, sampleRate };
    }
    // Chunks are padded to an even length.
    at = body + size + (size % 2);
    if (at > MAX_WAV_HEADER_BYTES) return null;
  }
  return head.length >= MAX_WAV_HEADER_BYTES ? null : "more";
}

/** Samples of 16-bit little-endian interleaved PCM, one array per channel, in [-1, 1). */
export function pcm16Channels(bytes: Uint8Array, channels: number): Float32Array[] {
  const frames = Math.floor(bytes.length / (2 * channels));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  for (let frame = 0; frame < frames; frame++)
    for (let c = 0; c < channels; c++) out[c]![frame] = view.getInt16((frame * channels + c) * 2, true) / 32768;
  return out;
}

let sharedContext: AudioContext | null = null;

/**
 * The page's one audio context, made on first use. Read aloud asks for it at
 * the click, so the audio output is ready while the speech is still made.
 */
export function audioContext(): AudioContext | null {
  try {
    if (sharedContext === null || sharedContext.state === "closed") sharedContext = new AudioContext();
  } catch {
    // No audio output for Web Audio: the Audio element plays instead.
    sharedContext = null;
  }
  return sharedContext;
}

/** How long a suspended context may take to start before the Audio element plays instead. */
export const CONTEXT_START_MS = 500;

/** Whether `context` runs, or starts within CONTEXT_START_MS (a computer without audio output never does). */
async function running(context: AudioContext): Promise<boolean> {
  if (context.state === "running") return true;
  if (context.state === "closed") return false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, CONTEXT_START_MS)));
  await Promise.race([context.resume().catch(() => undefined), late]);
  clearTimeout(timer);
  return (context.state as AudioContextState) === "running";
}

/** Audio not yet scheduled is handed on once this little is left to play. */
const LEAD_SECONDS = 0.15;
/** At most this much is turned into samples at once, so the page never stalls on a long reply. */
export const BLOCK_BYTES = 262_144;

/**
 * Plays 16-bit PCM blocks back to back on the context's timeline. The first
 * block starts at once; later ones are gathered into buffers of up to about
 * BLOCK_BYTES (few seams, no long pause of the page to convert them) and
 * scheduled before what is already playing runs out.
 */
class PcmTimeline {
  readonly #context: AudioContext;
  readonly #format: WavFormat;
  readonly #sources: AudioBufferSourceNode[] = [];
  #pending: Uint8Array[] = [];
  #pendingBytes = 0;
  #carry = new Uint8Array(0);
  #next = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #stopped = false;

  constructor(context: AudioContext, format: WavFormat) {
    this.#context = context;
    this.#format = format;
  }

  push(bytes: Uint8Array) {
    if (this.#stopped || bytes.length === 0) return;
    this.#pending.push(bytes);
    this.#pendingBytes += bytes.length;
    if (this.#sources.length === 0 || this.#ahead() < LEAD_SECONDS || this.#pendingBytes >= BLOCK_BYTES) this.flush();
    else this.#flushBeforeRunningOut();
  }

  /** Schedules everything held; with `last`, an odd trailing byte is dropped. */
  flush(last = false) {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    if (this.#stopped) return;
    const frameBytes = 2 * this.#format.channels;
    const joined = new Uint8Array(this.#carry.length + this.#pendingBytes);
    joined.set(this.#carry);
    let at = this.#carry.length;
    for (const piece of this.#pending) {
      joined.set(piece, at);
      at += piece.length;
    }
    this.#pending = [];
    this.#pendingBytes = 0;
    const whole = joined.length - (joined.length % frameBytes);
    this.#carry = last ? new Uint8Array(0) : joined.slice(whole);
    if (whole === 0) return;
    const channels = pcm16Channels(joined.subarray(0, whole), this.#format.channels);
    const buffer = this.#context.createBuffer(this.#format.channels, channels[0]!.length, this.#format.sampleRate);
    channels.forEach((samples, c) => buffer.getChannelData(c).set(samples));
    const source = this.#context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.#context.destination);
    const at0 = Math.max(this.#next, this.#context.currentTime);
    source.start(at0);
    this.#next = at0 + buffer.duration;
    this.#sources.push(source);
  }

  stop() {
    this.#stopped = true;
    if (this.#timer !== null) clearTimeout(this.#timer);
    for (const source of this.#sources) {
      try {
        source.stop();
      } catch {
        // Already ended.
      }
      source.disconnect();
    }
    this.#sources.length = 0;
  }

  #ahead(): number {
    return this.#next - this.#context.currentTime;
  }

  #flushBeforeRunningOut() {
    if (this.#timer !== null) return;
    const wait = Math.max(0, (this.#ahead() - LEAD_SECONDS) * 1000);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.flush();
    }, wait);
  }
}

/** Playback that started; `stop` ends it and lets the rest of the download go. */
export interface Playing {
  stop(): void;
  /** Settles when every byte has arrived and been scheduled (or playback was stopped). */
  readonly received: Promise<void>;
}

/**
 * Plays `body` (of `mimeType`) from its first bytes when it is a WAV of 16-bit
 * PCM and a context is given, else once whole through an Audio element. Resolves when playback
 * started; refuses with `failed` when the bytes cannot be read.
 */
export async function playStream(
  body: ReadableStream<Uint8Array>,
  mimeType: string,
  failed: string,
  context: AudioContext | null,
): Promise<Playing> {
  const reader = body.getReader();
  const head: Uint8Array[] = [];
  let headBytes = 0;
  let format: WavFormat | "more" | null = mimeType === "audio/wav" && context !== null ? "more" : null;
  let done = false;
  const read = async () => {
    try {
      return await reader.read();
    } catch {
      throw new Error(failed);
    }
  };
  const joinedHead = () => {
    const out = new Uint8Array(headBytes);
    let at = 0;
    for (const piece of head) {
      out.set(piece, at);
      at += piece.length;
    }
    return out;
  };
  while (format === "more" && !done) {
    const next = await read();
    done = next.done;
    if (next.value) {
      head.push(next.value);
      headBytes += next.value.length;
    }
    format = readWavHeader(joinedHead());
  }
  if (format === null || format === "more" || context === null || !(await running(context)))
    return playWhole(reader, head, mimeType, failed, done);
  const timeline = new PcmTimeline(context, format);
  const start = joinedHead();
  let remaining = format.dataBytes;
  const take = (bytes: Uint8Array) => {
    const part = remaining === null ? bytes : bytes.subarray(0, Math.min(bytes.length, remaining));
    if (remaining !== null) remaining -= part.length;
    timeline.push(part);
  };
  take(start.subarray(format.dataOffset));
  let stopped = false;
  const received = (async () => {
    try {
      while (!done && !stopped && remaining !== 0) {
        const next = await reader.read();
        done = next.done;
        if (next.value) take(next.value);
      }
      timeline.flush(true);
    } catch {
      // Cut short: what arrived plays; nothing more comes.
      timeline.flush(true);
    } finally {
      if (!done) void reader.cancel().catch(() => undefined);
    }
  })();
  return {
    stop() {
      stopped = true;
      timeline.stop();
      void reader.cancel().catch(() => undefined);
    },
    received,
  };
}

async function playWhole(
  reader: ReadableStreamDefaultReader<Uint8Array>,
  head: Uint8Array[],
  mimeType: string,
  failed: string,
  done: boolean,
): Promise<Playing> {
  // Bytes read from a fetch are never shared memory.
  const parts = [...head] as BlobPart[];
  try {
    while (!done) {
      const next = await reader.read();
      done = next.done;
      if (next.value) parts.push(next.value as Uint8Array<ArrayBuffer>);
    }
  } catch {
    throw new Error(failed);
  }
  const url = URL.createObjectURL(new Blob(parts, { type: mimeType }));
  const player = new Audio(url);
  player.addEventListener("ended", () => URL.revokeObjectURL(url));
  await player.play();
  return {
    stop() {
      player.pause();
      URL.revokeObjectURL(url);
    },
    received: Promise.resolve(),
  };
}
