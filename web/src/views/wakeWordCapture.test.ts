// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { ListenFrameResult } from "../bridge/voice";
import { deferred } from "../testing/dom";
import { fakeMicrophone } from "../testing/voice";
import { encodePcm16, frameSamples, isSpeaking, resampler, startCapture, type Capture } from "./wakeWordCapture";

let running: Capture | null = null;
afterEach(() => running?.stop());

const filled = (n: number, value: number) => new Float32Array(n).fill(value);
const firstSample = (pcm: Uint8Array) => new DataView(pcm.buffer).getInt16(0, true);
const quiet: ListenFrameResult = { events: [], state: "listening" };

describe("wake-word frames", () => {
  it("encodes samples as 16-bit little-endian PCM, clipping outside full scale", () => {
    const cases: [number, number[]][] = [
      [0, [0x00, 0x00]],
      [1, [0xff, 0x7f]],
      [-1, [0x00, 0x80]],
      [0.5, [0x00, 0x40]],
      [2, [0xff, 0x7f]],
      [-3, [0x00, 0x80]],
    ];
    for (const [sample, bytes] of cases) expect([...encodePcm16(Float32Array.of(sample))], String(sample)).toEqual(bytes);
  });

  it("sizes frames within the core's limit", () => {
    expect(frameSamples(16_000)).toBe(1_280);
    expect(frameSamples(0)).toBe(1);
    expect(frameSamples(1_000_000) * 2).toBe(65_536);
    expect(isSpeaking(filled(100, 0.5))).toBe(true);
    expect(isSpeaking(filled(100, 0.001))).toBe(false);
  });

  it("resamples a stream across block edges without losing or repeating samples", () => {
    const down = resampler(48_000, 16_000);
    const ramp = Float32Array.from({ length: 4_800 }, (_, i) => i);
    const out = [...down(ramp.subarray(0, 1_000)), ...down(ramp.subarray(1_000, 3_001)), ...down(ramp.subarray(3_001))];
    expect(out).toHaveLength(1_600);
    // Each output is the mean of its three inputs: 1, 4, 7, ...
    out.forEach((s, k) => expect(s).toBeCloseTo(3 * k + 1, 3));
    const up = resampler(8_000, 16_000);
    const doubled = [...up(Float32Array.of(0, 2)), ...up(Float32Array.of(4, 6))];
    expect(doubled).toEqual([0, 1, 2, 3, 4, 5]);
  });
});

describe("wake-word capture", () => {
  it("sends frames one at a time in recording order and stops sending once stopped", async () => {
    const mic = fakeMicrophone(16_000);
    const sent: number[] = [];
    const answers = [deferred<ListenFrameResult>(), deferred<ListenFrameResult>(), deferred<ListenFrameResult>()];
    const shown: ListenFrameResult[] = [];
    running = await startCapture({
      sampleRate: 16_000,
      send: (pcm) => {
        expect(pcm.length).toBe(2_560);
        sent.push(firstSample(pcm));
        return answers[sent.length - 1]!.promise;
      },
      onEvents: (r) => shown.push(r),
      onFailure: (e) => {
        throw e;
      },
    });
    expect(mic.state.requests).toEqual([{ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }, video: false }]);
    // Three frames captured in one block, a fourth half captured.
    mic.feed(Float32Array.from([...filled(1_280, 0.25), ...filled(1_280, 0.5), ...filled(1_280, -0.5), ...filled(640, 1)]));
    await Promise.resolve();
    expect(sent).toEqual([8_192]); // the next waits for the first's answer
    answers[0]!.resolve({ events: [{ type: "speech", t: 1, text: null, accepted: null, state: null, source: null, keyword: null }], state: "listening" });
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([8_192, 16_384]);
    expect(shown.map((r) => r.events.length)).toEqual([1]);
    running.stop();
    answers[1]!.resolve(quiet);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([8_192, 16_384]);
    expect(shown).toHaveLength(1);
    expect(mic.state.tracksStopped).toBe(1);
    expect(mic.state.contextsClosed).toBe(1);
    expect(mic.feed(filled(1_280, 0.1))).toBe(false);
  });

  it("ends capture when a frame is refused, and words a refused microphone or an unusable rate", async () => {
    const mic = fakeMicrophone(48_000);
    const failures: unknown[] = [];
    running = await startCapture({
      sampleRate: 16_000,
      send: () => Promise.reject(new Error("The listening session has ended.")),
      onEvents: () => undefined,
      onFailure: (e) => failures.push(e),
    });
    mic.feed(filled(3 * 1_280 * 2, 0.1));
    await new Promise((r) => setTimeout(r, 0));
    expect(failures.map((e) => (e as Error).message)).toEqual(["The listening session has ended."]);
    expect(mic.state.tracksStopped).toBe(1);

    const cases: [string, string][] = [
      ["NotAllowedError", "TALIX OS was not allowed to use the microphone. Allow microphone access for TALIX OS and try again."],
      ["NotFoundError", "No microphone was found on this computer. Connect one and try again."],
      ["AbortError", "The microphone could not be opened. Check that it is connected and try again."],
    ];
    for (const [name, sentence] of cases) {
      fakeMicrophone(48_000, name);
      await expect(startCapture({ sampleRate: 16_000, send: async () => quiet, onEvents: () => undefined, onFailure: () => undefined })).rejects.toThrow(sentence);
    }
    // A session without a usable rate is refused before the microphone opens.
    for (const sampleRate of [0, 999, 384_001, 16_000.5]) {
      const unused = fakeMicrophone(48_000);
      await expect(startCapture({ sampleRate, send: async () => quiet, onEvents: () => undefined, onFailure: () => undefined })).rejects.toThrow(
        "The local voice service did not give a usable sample rate for listening. Re-run scripts/voice/setup_voice_service.sh.",
      );
      expect(unused.state.requests).toHaveLength(0);
    }
  });
});
