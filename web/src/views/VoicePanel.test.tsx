// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { resetEngineState } from "../bridge/local";
import { bridgeAnswering, button, callsOf, deferred, element, render, settle, text, type, unmount } from "../testing/dom";
import { VoicePanel } from "./VoicePanel";

afterEach(() => {
  unmount();
  resetEngineState();
});

const LABELS = ["question", "command", "smalltalk", "stop", "repeat", "unclear"];

describe("voice panel", () => {
  it("classifies the transcript once on a double click and shows intent, time and phrase", async () => {
    const classified = deferred<unknown>();
    const invoke = bridgeAnswering({
      reflex_classify_intent: () => classified.promise,
      reflex_acknowledge: async () => ({
        intent: "stop",
        phraseId: "ack_stopping",
        text: "Stopping now, sir.",
        audioName: "ack_stopping.wav",
      }),
    });
    const page = await render(<VoicePanel />);
    await type(element<HTMLTextAreaElement>(page, "#voice-transcript"), "please <stop> now");
    const classify = button(page, "Classify");
    await act(async () => {
      classify.click();
      classify.click();
    });
    expect(callsOf(invoke, "reflex_classify_intent")).toEqual([{ input: { transcript: "please <stop> now" } }]);
    await act(async () => classified.resolve({ intent: "stop", labels: LABELS, elapsedMs: 42, modelId: "tumbler" }));
    await settle();
    expect(callsOf(invoke, "reflex_acknowledge")).toEqual([{ input: { intent: "stop" } }]);
    expect(text(page, "#voice-intent")).toBe("stop");
    expect(text(page, "#voice-elapsed")).toBe("42 ms");
    expect(text(page, "#voice-model")).toBe("tumbler");
    expect(text(page, "#voice-phrase")).toBe("Stopping now, sir.");
  });

  it("shows refusals verbatim as text", async () => {
    bridgeAnswering({
      reflex_classify_intent: async () => Promise.reject("No built-in local model is installed. <a>Download</a> it."),
      reflex_warm: async () => null,
    });
    const page = await render(<VoicePanel />);
    await act(async () => button(page, "Classify").click());
    await settle();
    expect(text(page, "#voice-error")).toBe("No built-in local model is installed. <a>Download</a> it.");
    expect(page.querySelector("#voice-error a")).toBeNull();
    expect(page.querySelector("#voice-reaction")).toBeNull();

    await act(async () => button(page, "Warm").click());
    await settle();
    expect(page.querySelector("#voice-error")).toBeNull();
    expect(text(page, "#voice-warmed")).toBe("The built-in model is loaded and ready.");
  });

  it("keeps the intent when no phrase can be picked and shows why", async () => {
    bridgeAnswering({
      reflex_classify_intent: async () => ({ intent: "unclear", labels: LABELS, elapsedMs: 7, modelId: "tumbler" }),
      reflex_acknowledge: async () => Promise.reject("No acknowledgement is defined for that intent."),
    });
    const page = await render(<VoicePanel />);
    await act(async () => button(page, "Classify").click());
    await settle();
    expect(text(page, "#voice-intent")).toBe("unclear");
    expect(text(page, "#voice-phrase")).toBe("No acknowledgement is defined for that intent.");
  });
});
