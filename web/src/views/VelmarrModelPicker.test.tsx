// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, render, settle, text, texts, unmount } from "../testing/dom";
import { VelmarrModelPicker } from "./VelmarrModelPicker";

afterEach(unmount);

const MODELS = [
  { id: "claude-fable-5", label: "Fable 5.1", runtime: "claude-code", role: "orchestration · judgment" },
  { id: "gpt-5.6-ziz", label: "GPT-5.6 Ziz", runtime: "codex", role: "hard implementation" },
];

describe("Velmarr model picker", () => {
  it("moves the account to a model and shows a refusal as the core words it", async () => {
    const refusals = ["Codex is offline or not ready on this computer."];
    const invoke = bridgeAnswering({
      velmarr_models: async () => MODELS,
      velmarr_set_model: async () => {
        const refusal = refusals.shift();
        if (refusal) throw refusal;
        return null;
      },
    });
    const container = await render(<VelmarrModelPicker currentModelId="claude-fable-5" />);
    await settle();
    expect(texts(container, ".velmarr-model-label")).toEqual(["Fable 5.1", "GPT-5.6 Ziz"]);
    expect(button(container, "Use Fable 5.1").disabled).toBe(true);
    await click(button(container, "Use GPT-5.6 Ziz"));
    expect(text(container, ".velmarr-model-error")).toContain("Codex is offline or not ready on this computer.");
    await click(button(container, "Use GPT-5.6 Ziz"));
    expect(callsOf(invoke, "velmarr_set_model")).toEqual([{ modelId: "gpt-5.6-ziz" }, { modelId: "gpt-5.6-ziz" }]);
    expect(text(container, ".velmarr-model-chosen")).toBe("GPT-5.6 Ziz chosen.");
    expect(button(container, "Use GPT-5.6 Ziz").disabled).toBe(true);
  });

  it("switches a thread's model and routing", async () => {
    const invoke = bridgeAnswering({ velmarr_models: async () => MODELS, velmarr_set_model: async () => null, velmarr_set_model_policy: async () => ({}) });
    const container = await render(<VelmarrModelPicker sessionId="ses-1" currentModelId="claude-fable-5" />);
    await settle();
    await click(button(container, "Use GPT-5.6 Ziz"));
    expect(callsOf(invoke, "velmarr_set_model")).toEqual([{ sessionId: "ses-1", modelId: "gpt-5.6-ziz" }]);
    // The thread keeps its model until the activation turn succeeds.
    expect(text(container, ".velmarr-model-chosen")).toBe("Switching models");
    expect(button(container, "Use Fable 5.1").disabled).toBe(true);
    await click(button(container, "Adaptive routing"));
    expect(callsOf(invoke, "velmarr_set_model_policy")).toEqual([{ sessionId: "ses-1", policy: "adaptive" }]);
    expect(text(container, ".velmarr-model-chosen")).toBe("Adaptive model routing enabled");
  });
});
