// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, click, renderArea, texts, unmount, button } from "../../testing/dom";
import { conversation, message, providerModel, run, snapshot } from "../../testing/ruvek";
import { forgetOpenConversation } from "./RuvekChat";
import { answerFactsLine, tokensPerSecond } from "./answerFacts";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const START = "2026-02-01T10:00:00.000Z";

describe("the facts beside an answer", () => {
  it.each([
    ["a finished run", { status: "completed", outputTokens: 170, finishedAt: "2026-02-01T10:00:04.000Z" }, "Finished · 42.5 tokens/s"],
    ["a stopped run", { status: "cancelled", outputTokens: 30, finishedAt: "2026-02-01T10:00:03.000Z" }, "Stopped · 10 tokens/s"],
    ["a run that failed after text", { status: "failed", outputTokens: 0, finishedAt: "2026-02-01T10:00:03.000Z" }, "Ended early"],
    ["a provider that counted nothing", { status: "completed", outputTokens: 0, finishedAt: "2026-02-01T10:00:03.000Z" }, "Finished"],
    ["a run that took no time", { status: "completed", outputTokens: 12, finishedAt: START }, "Finished"],
    ["a run with no end recorded", { status: "completed", outputTokens: 12, finishedAt: null }, "Finished"],
    ["a run still working", { status: "running", outputTokens: 12, finishedAt: null }, null],
  ])("%s", (_name, over, line) => {
    expect(answerFactsLine(run({ startedAt: START, ...over }))).toBe(line);
  });

  it("reads no speed from times that are not times", () => {
    expect(tokensPerSecond({ outputTokens: 5, startedAt: "yesterday", finishedAt: START })).toBeNull();
    expect(answerFactsLine(undefined)).toBeNull();
  });

  it("shows beside the answer in the conversation", async () => {
    bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test")],
      read_ruvek_conversation: async () =>
        conversation({
          messages: [
            message({ messageId: "m1", role: "user", content: "Plan the beds", runId: "run-1" }),
            message({ messageId: "m2", role: "assistant", content: "Compost first.", runId: "run-1" }),
          ],
          runs: [run({ runId: "run-1", requesterMessageId: "m1", status: "completed", outputTokens: 20, startedAt: START, finishedAt: "2026-02-01T10:00:02.000Z" })],
        }),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    expect(texts(container, ".ruvek-message-assistant .ruvek-answer-facts")).toEqual(["Finished · 10 tokens/s"]);
    expect(texts(container, ".ruvek-message-user .ruvek-answer-facts")).toEqual([]);
  });
});
