import { describe, expect, it } from "vitest";
import { recordPlayback, wavBytes } from "../testing/voice";
import { BLOCK_BYTES, MAX_WAV_HEADER_BYTES, playStream, readWavHeader } from "./wavPlayback";

function withChunkBefore(wav: Uint8Array, id: string, size: number): Uint8Array {
  // The same WAV with an extra chunk between "fmt " and "data" (an odd size is padded).
  const padded = size + (size % 2);
  const out = new Uint8Array(wav.length + 8 + padded);
  out.set(wav.subarray(0, 36));
  const view = new DataView(out.buffer);
  [...id].forEach((c, i) => view.setUint8(36 + i, c.charCodeAt(0)));
  view.setUint32(40, size, true);
  out.set(wav.subarray(36), 44 + padded);
  return out;
}

function patched(wav: Uint8Array, at: number, value: number, bytes: 2 | 4): Uint8Array {
  const out = wav.slice();
  const view = new DataView(out.buffer);
  if (bytes === 2) view.setUint16(at, value, true);
  else view.setUint32(at, value, true);
  return out;
}

describe("WAV header", () => {
  const wav = wavBytes([1, 2, 3, 4], 22_050, 2);
  it.each([
    ["a PCM WAV", wav, { channels: 2, sampleRate: 22_050, dataOffset: 44, dataBytes: 8 }],
    ["a chunk before the data", withChunkBefore(wav, "LIST", 5), { channels: 2, sampleRate: 22_050, dataOffset: 58, dataBytes: 8 }],
    ["a streamed length", patched(wav, 40, 0xffffffff, 4), { channels: 2, sampleRate: 22_050, dataOffset: 44, dataBytes: null }],
    ["a length of no whole frames", patched(wav, 40, 7, 4), { channels: 2, sampleRate: 22_050, dataOffset: 44, dataBytes: null }],
    ["only its start", wav.subarray(0, 30), "more"],
    ["its first bytes", wav.subarray(0, 3), "more"],
    ["float samples", patched(wav, 20, 3, 2), null],
    ["8-bit samples", patched(wav, 34, 8, 2), null],
    ["no channels", patched(wav, 22, 0, 2), null],
    ["a rate Web Audio refuses", patched(wav, 24, 1_000, 4), null],
    ["data before its format", new Uint8Array([...wav.subarray(0, 12), ...wav.subarray(36)]), null],
    ["MP3 bytes", new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0, 0, 0]), null],
    ["a chunk reaching past the header bound", withChunkBefore(wav, "junk", MAX_WAV_HEADER_BYTES), null],
  ] as const)("reads %s", (_, bytes, expected) => {
    expect(readWavHeader(bytes as Uint8Array)).toEqual(expected);
  });
});

function streamOf(bytes: Uint8Array, pieces: number): ReadableStream<Uint8Array> {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) controller.close();
      else controller.enqueue(bytes.slice(at, (at += pieces)));
    },
  });
}

describe("playing a stream", () => {
  it("plays every sample once, in order, however the bytes are cut, and stops at the data's end", async () => {
    const samples = [0, 16384, -16384, 32767, -32768, 1, -1, 8192, 100, -100];
    for (const pieces of [1, 3, 7, 64]) {
      const playback = recordPlayback();
      const context = new AudioContext();
      // Bytes after the data chunk (a trailing chunk) are not audio.
      const wav = new Uint8Array([...wavBytes(samples, 16_000, 1), ...new TextEncoder().encode("LIST\u0004\0\0\0abcd")]);
      const playing = await playStream(streamOf(wav, pieces), "audio/wav", "failed", context);
      await playing.received;
      expect(playback.samples, `pieces of ${pieces}`).toEqual(samples.map((s) => s / 32768));
      expect(playback.played.every((p) => p.startsWith("pcm:16000:1:"))).toBe(true);
    }
  });

  it("turns a long reply into samples a bounded block at a time", async () => {
    const playback = recordPlayback();
    const samples = Array.from({ length: BLOCK_BYTES * 2 }, (_, i) => (i % 200) - 100);
    const playing = await playStream(streamOf(wavBytes(samples), 8192), "audio/wav", "failed", new AudioContext());
    await playing.received;
    const frames = playback.played.map((p) => Number(p.split(":")[3]));
    expect(frames.reduce((a, b) => a + b, 0)).toBe(samples.length);
    // The regression this guards against: the whole rest converted in one go.
    expect(Math.max(...frames) * 2).toBeLessThanOrEqual(BLOCK_BYTES + 8192);
    expect(frames.length).toBeGreaterThan(2);
  });

  it("keeps stereo frames whole across pieces", async () => {
    const playback = recordPlayback();
    const wav = wavBytes([100, -100, 200, -200, 300, -300], 44_100, 2);
    const playing = await playStream(streamOf(wav, 5), "audio/wav", "failed", new AudioContext());
    await playing.received;
    expect(playback.samples).toEqual([100, 200, 300].map((s) => s / 32768));
    const frames = playback.played.map((p) => Number(p.split(":")[3]));
    expect(frames.reduce((a, b) => a + b, 0)).toBe(3);
    expect(playback.played.every((p) => p.startsWith("pcm:44100:2:"))).toBe(true);
  });

  it("plays a WAV it cannot stream, or any audio without running Web Audio, through an Audio element", async () => {
    for (const [what, bytes, context] of [
      ["float samples", patched(wavBytes([1, 2]), 20, 3, 2), "running"],
      ["no Web Audio", wavBytes([1, 2]), null],
      ["a context that never starts", wavBytes([1, 2]), "suspended"],
    ] as const) {
      const playback = recordPlayback();
      let made: AudioContext | null = null;
      if (context !== null) {
        made = new AudioContext();
        // As on a computer without audio output: resume() never settles.
        Object.assign(made, { state: context, resume: () => new Promise(() => undefined) });
      }
      const playing = await playStream(streamOf(bytes, 4), "audio/wav", "failed", made);
      await playing.received;
      expect(playback.played, what).toEqual([`blob:audio/wav:${bytes.length}`]);
    }
  });

  it("waits for a context that starts late and plays through it", async () => {
    const playback = recordPlayback();
    const context = new AudioContext();
    Object.assign(context, { state: "suspended" });
    Object.assign(context, {
      resume: () => {
        Object.assign(context, { state: "running" });
        return Promise.resolve();
      },
    });
    const playing = await playStream(streamOf(wavBytes([5, 6]), 64), "audio/wav", "failed", context);
    await playing.received;
    expect(playback.played).toEqual(["pcm:22050:1:2"]);
  });

  it("stops: what plays ends and the rest of the download is let go", async () => {
    const playback = recordPlayback();
    let cancelled = 0;
    let sent = 0;
    const wav = wavBytes(Array.from({ length: 4096 }, (_, i) => i));
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        // One piece of 1,024 bytes, then nothing until the page asks again.
        if (sent >= wav.length) controller.close();
        else controller.enqueue(wav.slice(sent, (sent += 1024)));
      },
      cancel() {
        cancelled++;
      },
    });
    const playing = await playStream(body, "audio/wav", "failed", new AudioContext());
    const before = playback.played.length;
    playing.stop();
    await playing.received;
    expect(before).toBeGreaterThan(0);
    expect(cancelled).toBe(1);
    expect(sent).toBeLessThan(wav.length);
    expect(playback.played.length).toBe(before);
  });

  it("refuses with the given sentence when the bytes cannot be read", async () => {
    recordPlayback();
    const broken = new ReadableStream<Uint8Array>({
      pull(controller) {
        controller.error(new TypeError("Load failed"));
      },
    });
    await expect(playStream(broken, "audio/wav", "The audio could not be loaded.", new AudioContext())).rejects.toThrow(
      "The audio could not be loaded.",
    );
  });
});
