// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { CONVERSATION_EVENT } from "../bridge/velmarrNative";
import { bridgeAnswering, button, callsOf, choose, click, deferred, element, emitEvent, render, settle, text, texts, type, unmount } from "../testing/dom";
import { SPOKEN_AUDIO_PATH, SPOKEN_AUDIO_PLACE, recordPlayback, spokenAudio } from "../testing/voice";
import { VelmarrNativeChat } from "./VelmarrNativeChat";

afterEach(unmount);

const event = (type: string, extra: Record<string, string> = {}, conversationId = "conv-1") => ({ conversationId, type, ...extra });

describe("Velmarr native chat", () => {
  it("streams the answer of the chosen route and keeps the conversation for the next turn", async () => {
    const turn = deferred<unknown>();
    const invoke = bridgeAnswering({ velmarr_native_turn: () => turn.promise });
    const container = await render(<VelmarrNativeChat conversationId="conv-1" />);
    await choose(element<HTMLSelectElement>(container, 'select[name="route"]'), "codex");
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="message"]'), "  What changed?  ");
    await click(button(container, "Send"));
    expect(callsOf(invoke, "velmarr_native_turn")).toEqual([
      { conversationId: "conv-1", messages: [{ role: "user", content: "What changed?" }], runtimeId: "codex" },
    ]);
    expect(button(container, "Send").disabled).toBe(true);
    await emitEvent(CONVERSATION_EVENT, event("started"));
    await emitEvent(CONVERSATION_EVENT, event("delta", { delta: "Two " }));
    await emitEvent(CONVERSATION_EVENT, event("delta", { delta: "files." }));
    // Another conversation's pieces are not this one's.
    await emitEvent(CONVERSATION_EVENT, event("delta", { delta: "noise" }, "conv-2"));
    expect(text(container, ".velmarr-native-streaming")).toBe("Two files.");
    turn.resolve(null);
    await settle();
    expect(texts(container, ".velmarr-native-messages .velmarr-native-content")).toEqual(["What changed?", "Two files."]);
    // The finished answer, and only it, can be read aloud in Velmarr's voice.
    const { played } = recordPlayback();
    bridgeAnswering({ ...SPOKEN_AUDIO_PLACE, synthesize_voice_audio_link: async () => spokenAudio() });
    expect(container.querySelectorAll(".velmarr-native-messages .read-aloud")).toHaveLength(1);
    await click(button(container, "Read aloud"));
    expect(played).toEqual(["pcm:22050:1:4"]);
    expect(callsOf((globalThis as unknown as { talix: { invoke: Parameters<typeof callsOf>[0] } }).talix.invoke, "synthesize_voice_audio_link")).toEqual([
      { input: { agentId: "agent.velmarr", text: "Two files.", contentKind: "finalReply" }, audioPath: SPOKEN_AUDIO_PATH },
    ]);

    bridgeAnswering({ velmarr_native_turn: async () => null });
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="message"]'), "And now?");
    await click(button(container, "Send"));
    const calls = callsOf((globalThis as unknown as { talix: { invoke: Parameters<typeof callsOf>[0] } }).talix.invoke, "velmarr_native_turn");
    expect(calls.at(-1)).toEqual({
      conversationId: "conv-1",
      messages: [
        { role: "user", content: "What changed?" },
        { role: "assistant", content: "Two files." },
        { role: "user", content: "And now?" },
      ],
      runtimeId: "codex",
    });
  });

  it("offers the route's models with its own default chosen, and shows the core's refusal as it is", async () => {
    const refusal = "Choose an explicit Velmarr model before sending.";
    const invoke = bridgeAnswering({
      velmarr_native_runtime_options: async () => [
        { id: "provider", label: "openai", installed: true, signedIn: true, executionAvailable: true, ready: true, state: "ready",
          detail: "Velmarr can run directly on openai.", fixCommand: "f", verifyCommand: "v", modelId: "gpt-journey-tiny", modelLabel: "gpt-journey-tiny" },
        { id: "codex", label: "Codex", installed: true, signedIn: true, executionAvailable: true, ready: true, state: "ready",
          detail: "ready", fixCommand: "f", verifyCommand: "v", modelId: "gpt-5.6-ziz", modelLabel: "GPT-5.6 Ziz" },
        { id: "dizido", label: "Dizido", installed: false, signedIn: false, executionAvailable: true, ready: false,
          state: "not-installed", detail: "Dizido is not installed.", fixCommand: "f", verifyCommand: "v" },
      ],
      velmarr_models: async () => [
        { id: "gpt-5.6-ziz", label: "GPT-5.6 Ziz", runtime: "codex", role: "hard implementation" },
        { id: "gpt-5.6-luna", label: "GPT-5.6 Luna", runtime: "codex", role: "research" },
        { id: "claude-fable-5", label: "Claude Fable 5", runtime: "claude-code", role: "planning" },
      ],
      velmarr_native_turn: async () => Promise.reject(refusal),
    });
    const container = await render(<VelmarrNativeChat conversationId="conv-1" />);
    expect(text(container, "#velmarr-native-chat-title")).toBe("Chat with Velmarr");
    const model = () => element<HTMLSelectElement>(container, 'select[name="modelId"]');
    expect(texts(container, 'select[name="modelId"] option')).toEqual(["gpt-journey-tiny"]);
    // Regression: the provider route read by its stored id, "Answered by openai".
    expect(texts(container, 'select[name="route"] option')[0]).toBe("OpenAI");
    expect(text(container, "#velmarr-native-chat-fold .fold-summary")).toBe("Answered by OpenAI with gpt-journey-tiny");
    await choose(element<HTMLSelectElement>(container, 'select[name="route"]'), "codex");
    expect(texts(container, 'select[name="modelId"] option')).toEqual(["GPT-5.6 Ziz (gpt-5.6-ziz)", "GPT-5.6 Luna (gpt-5.6-luna)"]);
    expect(model().value).toBe("gpt-5.6-ziz");
    await choose(model(), "gpt-5.6-luna");
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="message"]'), "hi");
    await click(button(container, "Send"));
    expect(callsOf(invoke, "velmarr_native_turn").at(-1)).toMatchObject({ runtimeId: "codex", modelId: "gpt-5.6-luna" });
    expect(text(container, ".velmarr-native-error")).toBe(refusal);
    await choose(element<HTMLSelectElement>(container, 'select[name="route"]'), "dizido");
    expect(model().disabled).toBe(true);
    expect(texts(container, ".velmarr-native-chat .field-hint")).toEqual(["Dizido is not installed.", "This route lists no model to choose."]);
  });

  it("shows the error sentence of the turn and of a refused call", async () => {
    const turn = deferred<unknown>();
    bridgeAnswering({ velmarr_native_turn: () => turn.promise });
    const container = await render(<VelmarrNativeChat conversationId="conv-1" />);
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="message"]'), "hi");
    await click(button(container, "Send"));
    await emitEvent(CONVERSATION_EVENT, event("started"));
    await emitEvent(CONVERSATION_EVENT, event("error", { message: "Velmarr needs a connected AI provider. Open Settings to connect and verify one." }));
    turn.resolve(null);
    await settle();
    expect(text(container, ".velmarr-native-error")).toContain("Velmarr needs a connected AI provider.");
    expect(texts(container, ".velmarr-native-messages li")).toEqual(["hi"]);

    bridgeAnswering({ velmarr_native_turn: async () => Promise.reject("Screen and camera images currently require a connected Codex or Claude Code route.") });
    await type(element<HTMLTextAreaElement>(container, 'textarea[name="message"]'), "again");
    await click(button(container, "Send"));
    expect(text(container, ".velmarr-native-error")).toContain("Screen and camera images currently require");
  });

  it("makes the chosen route and model the one that answers phone messages, for the signed-in account only", async () => {
    const answers = {
      velmarr_native_runtime_options: async () => [
        { id: "provider", label: "openai", installed: true, signedIn: true, executionAvailable: true, ready: true, state: "ready",
          detail: "Velmarr can run directly on openai.", fixCommand: "f", verifyCommand: "v", modelId: "gpt-journey-tiny",
          modelLabel: "gpt-journey-tiny" },
      ],
      set_velmarr_execution_selection: async () => ({ runtimeId: "provider", modelId: "gpt-journey-tiny" }),
    };
    bridgeAnswering(answers);
    const signedOut = await render(<VelmarrNativeChat conversationId="conv-1" />);
    expect(button(signedOut, "Answer phone messages with this model").disabled).toBe(true);
    unmount();

    const invoke = bridgeAnswering(answers);

    const container = await render(<VelmarrNativeChat conversationId="conv-1" accountRef="account.7" />);
    await click(button(container, "Answer phone messages with this model"));
    expect(callsOf(invoke, "set_velmarr_execution_selection")).toEqual([
      { selection: { runtimeId: "provider", modelId: "gpt-journey-tiny" }, accountBinding: "account.7" },
    ]);
    expect(text(container, ".velmarr-native-for-messages")).toBe(
      "Phone messages to Velmarr are answered by OpenAI with gpt-journey-tiny.",
    );

    bridgeAnswering({ set_velmarr_execution_selection: async () => Promise.reject("The selected model is not listed.") });
    await click(button(container, "Answer phone messages with this model"));
    expect(text(container, ".velmarr-native-for-messages-error")).toBe("The selected model is not listed.");
    expect(container.querySelector(".velmarr-native-for-messages")).toBeNull();
  });

  it("offers an image only where Codex or Claude Code answers", async () => {
    bridgeAnswering({});
    const container = await render(<VelmarrNativeChat conversationId="conv-1" />);
    const routes: Array<[string, boolean]> = [["provider", false], ["claude-code", true], ["codex", true], ["grok-cli", false], ["dizido", false]];
    for (const [route, offered] of routes) {
      await choose(element<HTMLSelectElement>(container, 'select[name="route"]'), route);
      expect(container.querySelector('input[name="image"]') !== null, route).toBe(offered);
    }
  });
});
