// The microphone while Velmarr listens for its wake word: the page captures
// audio, brings it to the listening session's sample rate, cuts it into
// frames of 16-bit little-endian mono PCM and sends them one at a time, in
// recording order, each frame's events handed on as the service gave them.
// Stopping releases the microphone and drops what was not sent yet.
import type { ListenFrameResult } from "../bridge/voice";

/** Frames of 80 ms: 1,280 samples at 16 kHz. */
export const FRAME_SECONDS = 0.08;
/** The largest frame the core takes, in bytes (whole 16-bit samples). */
export const MAX_FRAME_BYTES = 65_536;
/** At most this many frames wait while the service is slow; older ones are dropped first. */
export const MAX_WAITING_FRAMES = 100;
/** A frame whose RMS level is above this (of full scale) counts as speech. */
export const SPEAKING_LEVEL = 0.02;

/** Samples per frame at `sampleRate`, within the core's frame limit. */
export function frameSamples(sampleRate: number): number {
  return Math.min(MAX_FRAME_BYTES / 2, Math.max(1, Math.round(sampleRate * FRAME_SECONDS)));
}

/** 16-bit little-endian PCM of samples in [-1, 1] (clipped outside it). */
export function encodePcm16(samples: Float32Array): Uint8Array {
  const out = new Uint8Array(samples.length * 2);
  const view = new DataView(out.buffer);
  samples.forEach((s, i) => {
    const clipped = Math.max(-1, Math.min(1, s));
    view.setInt16(i * 2, Math.round(clipped < 0 ? clipped * 0x8000 : clipped * 0x7fff), true);
  });
  return out;
}

export function isSpeaking(samples: Float32Array): boolean {
  if (samples.length === 0) return false;
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length) > SPEAKING_LEVEL;
}

/**
 * A streaming resampler from `from` Hz to `to` Hz: each call takes the next
 * block of input and gives the output samples it completes. Going down, an
 * output sample is the mean of the input it spans (so higher tones do not
 * fold back into speech); going up, it is interpolated between neighbours.
 */
export function resampler(from: number, to: number): (input: Float32Array) => Float32Array {
  if (from === to) return (input) => input;
  const step = from / to; // input samples per output sample
  let position = 0; // where the next output sample starts, in input samples from the start of `held`
  let held: number[] = [];
  return (input) => {
    for (const s of input) held.push(s);
    const out: number[] = [];
    if (step > 1) {
      while (position + step <= held.length) {
        const start = position;
        const end = position + step;
        let sum = 0;
        for (let i = Math.floor(start); i < Math.ceil(end); i++) {
          const weight = Math.min(end, i + 1) - Math.max(start, i);
          sum += held[i]! * weight;
        }
        out.push(sum / step);
        position = end;
      }
    } else {
      while (position + 1 < held.length) {
        const i = Math.floor(position);
        const f = position - i;
        out.push(held[i]! * (1 - f) + held[i + 1]! * f);
        position += step;
      }
    }
    const consumed = Math.floor(position);
    held = held.slice(consumed);
    position -= consumed;
    return Float32Array.from(out);
  };
}

/** The parts of the Web Audio API the capture uses (a real AudioContext, or a test's). */
export interface CaptureAudioContext {
  readonly sampleRate: number;
  readonly destination: unknown;
  createMediaStreamSource(stream: MediaStream): { connect(node: unknown): void; disconnect(): void };
  createScriptProcessor(
    size: number,
    inputs: number,
    outputs: number,
  ): {
    onaudioprocess: ((event: { inputBuffer: { getChannelData(channel: number): Float32Array } }) => void) | null;
    connect(node: unknown): void;
    disconnect(): void;
  };
  resume(): Promise<void>;
  close(): Promise<void>;
}

export interface CaptureOptions {
  readonly sampleRate: number;
  /** Sends one frame; resolves with its events or rejects with the core's sentence. */
  readonly send: (pcm: Uint8Array, speaking: boolean) => Promise<ListenFrameResult>;
  readonly onEvents: (result: ListenFrameResult) => void;
  /** A frame was refused or the microphone stopped: capture has ended. */
  readonly onFailure: (reason: unknown) => void;
  readonly media?: Pick<MediaDevices, "getUserMedia">;
  readonly audioContext?: () => CaptureAudioContext;
}

export interface Capture {
  stop(): void;
}

/** The sample rates the capture converts to, in Hz. */
export const MIN_SAMPLE_RATE = 1_000;
export const MAX_SAMPLE_RATE = 384_000;
export const SAMPLE_RATE_MISSING =
  "The local voice service did not give a usable sample rate for listening. Re-run scripts/voice/setup_voice_service.sh.";

/**
 * Opens the microphone and starts sending frames; rejects when the session's
 * sample rate cannot be served or the microphone cannot be opened.
 */
export async function startCapture(options: CaptureOptions): Promise<Capture> {
  const rate = options.sampleRate;
  if (!Number.isInteger(rate) || rate < MIN_SAMPLE_RATE || rate > MAX_SAMPLE_RATE) throw new Error(SAMPLE_RATE_MISSING);
  const media = options.media ?? navigator.mediaDevices;
  if (media === undefined) throw new Error(MICROPHONE_MISSING);
  let stream: MediaStream;
  try {
    stream = await media.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }, video: false });
  } catch (e) {
    throw new Error(microphoneSentence(e));
  }
  const context = options.audioContext ? options.audioContext() : (new AudioContext() as unknown as CaptureAudioContext);
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(4096, 1, 1);
  const toRate = resampler(context.sampleRate, options.sampleRate);
  const size = frameSamples(options.sampleRate);
  let pending: number[] = [];
  const waiting: Float32Array[] = [];
  let sending = false;
  let stopped = false;

  const stop = () => {
    if (stopped) return;
    stopped = true;
    waiting.length = 0;
    processor.onaudioprocess = null;
    source.disconnect();
    processor.disconnect();
    for (const track of stream.getTracks()) track.stop();
    void context.close().catch(() => undefined);
  };

  const pump = async () => {
    if (sending) return;
    sending = true;
    try {
      while (!stopped && waiting.length > 0) {
        const frame = waiting.shift()!;
        let result: ListenFrameResult;
        try {
          result = await options.send(encodePcm16(frame), isSpeaking(frame));
        } catch (e) {
          if (!stopped) {
            stop();
            options.onFailure(e);
          }
          return;
        }
        if (!stopped) options.onEvents(result);
      }
    } finally {
      sending = false;
    }
  };

  processor.onaudioprocess = (event) => {
    if (stopped) return;
    for (const s of toRate(event.inputBuffer.getChannelData(0))) pending.push(s);
    while (pending.length >= size) {
      waiting.push(Float32Array.from(pending.slice(0, size)));
      pending = pending.slice(size);
      if (waiting.length > MAX_WAITING_FRAMES) waiting.shift();
    }
    void pump();
  };
  for (const track of stream.getTracks()) {
    track.addEventListener("ended", () => {
      if (stopped) return;
      stop();
      options.onFailure(new Error(MICROPHONE_ENDED));
    });
  }
  source.connect(processor);
  // The processor runs only while connected to an output; it writes silence.
  processor.connect(context.destination);
  await context.resume().catch(() => undefined);
  return { stop };
}

export const MICROPHONE_MISSING = "This window cannot use a microphone. Restart TALIX OS and try again.";
export const MICROPHONE_ENDED = "The microphone stopped. Connect it again and turn listening back on.";

function microphoneSentence(e: unknown): string {
  const name = e instanceof Error || (typeof e === "object" && e !== null && "name" in e) ? (e as { name: string }).name : "";
  if (name === "NotAllowedError" || name === "SecurityError")
    return "TALIX OS was not allowed to use the microphone. Allow microphone access for TALIX OS and try again.";
  if (name === "NotFoundError" || name === "OverconstrainedError")
    return "No microphone was found on this computer. Connect one and try again.";
  if (name === "NotReadableError") return "The microphone is in use by another program. Close it and try again.";
  return "The microphone could not be opened. Check that it is connected and try again.";
}
