// @vitest-environment jsdom
// The composer's drafts: each conversation shows its own, what is typed is
// kept a moment after the last key, a send drops it, a new conversation
// made by its first message takes the text along, and the line beside Send
// says what became of a message whose answer failed.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, emitEvent, renderArea, settle, text, type, unmount, type Answer } from "../../testing/dom";
import { RUVEK_RUN_EVENT } from "../../bridge/ruvek";
import { conversation, message, outcome, providerModel, run, snapshot, summary } from "../../testing/ruvek";
import { DRAFT_KEEP_DELAY_MS, forgetOpenConversation } from "./RuvekChat";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const TRIP = summary({ conversationId: "conv-trip", title: "Trip plans" });
const GARDEN = summary({ conversationId: "conv-garden", title: "Garden" });

/** A bridge whose core keeps drafts in `kept` (conversation id, "" for a new one). */
function chatKeeping(kept: Map<string, string>, answers: Record<string, Answer> = {}) {
  return bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot({ conversations: [TRIP, GARDEN] }),
    list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test")],
    read_ruvek_conversation: async (args) => conversation({ summary: args.conversationId === GARDEN.conversationId ? GARDEN : TRIP }),
    read_ruvek_draft: async (args) => {
      const id = (args.conversationId as string | undefined) ?? null;
      return { conversationId: id, content: kept.get(id ?? "") ?? "", updatedAt: null };
    },
    save_ruvek_draft: async (args) => {
      const input = args.input as { conversationId?: string; content: string };
      if (input.content.trim() === "") kept.delete(input.conversationId ?? "");
      else kept.set(input.conversationId ?? "", input.content);
      return { conversationId: input.conversationId ?? null, content: input.content, updatedAt: null };
    },
    ...answers,
  });
}

/** Lets the composer's wait after the last key pass. */
async function pause() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, DRAFT_KEEP_DELAY_MS + 50));
  });
  await settle();
}

const composer = (container: HTMLElement) => element<HTMLTextAreaElement>(container, "#ruvek-composer");

describe("the composer's drafts", () => {
  it("keeps each conversation's own draft across switches and shows it again", async () => {
    const kept = new Map([[GARDEN.conversationId, "Which tomatoes grow in shade?"]]);
    const invoke = chatKeeping(kept);
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    expect(composer(container).value).toBe("");
    await type(composer(container), "Book the ferry");
    await pause();
    expect(kept.get(TRIP.conversationId)).toBe("Book the ferry");

    // Switched before the wait passed, the text is kept at the switch.
    await type(composer(container), "Book the ferry at nine");
    await click(button(container, "Garden"));
    expect(composer(container).value).toBe("Which tomatoes grow in shade?");
    expect(kept.get(TRIP.conversationId)).toBe("Book the ferry at nine");
    await click(button(container, "Trip plans"));
    expect(composer(container).value).toBe("Book the ferry at nine");
    // Emptied, the draft is dropped.
    await type(composer(container), "");
    await pause();
    expect(kept.has(TRIP.conversationId)).toBe(false);
    expect(callsOf(invoke, "save_ruvek_draft").every((c) => (c.input as { conversationId?: string }).conversationId !== undefined)).toBe(true);
  });

  it("drops the draft a send took, even one kept before the last keys", async () => {
    const kept = new Map<string, string>();
    chatKeeping(kept, { execute_ruvek_turn: async () => outcome({ conversationId: TRIP.conversationId }) });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await type(composer(container), "And then");
    await pause();
    expect(kept.get(TRIP.conversationId)).toBe("And then");
    await type(composer(container), "And then?");
    await click(button(container, "Send"));
    await pause();
    expect(composer(container).value).toBe("");
    // Dropped once the run's request has gone (its first token), not on its
    // way: the write would hold the fence the run's checks wait for.
    expect(kept.has(TRIP.conversationId)).toBe(true);
    await emitEvent(RUVEK_RUN_EVENT, { type: "status", runId: "run-1", phase: "provider" });
    await pause();
    expect(kept.has(TRIP.conversationId)).toBe(true);
    await emitEvent(RUVEK_RUN_EVENT, { type: "token", runId: "run-1", delta: "Then" });
    await pause();
    expect(kept.has(TRIP.conversationId)).toBe(false);
  });

  it("drops the draft a send took when the chat closes before the answer's first token", async () => {
    const kept = new Map<string, string>();
    const invoke = chatKeeping(kept, { execute_ruvek_turn: async () => outcome({ conversationId: TRIP.conversationId }) });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await type(composer(container), "And then?");
    await pause();
    await click(button(container, "Send"));
    await pause();
    expect(kept.has(TRIP.conversationId)).toBe(true);
    // Closed with the run still waiting for its provider.
    const drafts = () => callsOf(invoke, "save_ruvek_draft").length;
    const before = drafts();
    unmount();
    expect(drafts()).toBe(before + 1);
    await settle();
    expect(kept.has(TRIP.conversationId)).toBe(false);
  });

  it("moves the first message's text to the conversation it makes, and a failed answer says so beside Send", async () => {
    const made = summary({ conversationId: "conv-new", title: "Plan a trip" });
    const kept = new Map<string, string>();
    let answered = "running";
    chatKeeping(kept, {
      create_ruvek_conversation: async () => made,
      execute_ruvek_turn: async () => outcome({ conversationId: made.conversationId, run: run({ runId: "run-new", conversationId: made.conversationId }) }),
      read_ruvek_conversation: async () =>
        conversation({
          summary: made,
          messages: [message({ conversationId: made.conversationId, content: "Plan a trip", runId: "run-new" })],
          runs: [run({ runId: "run-new", conversationId: made.conversationId, status: answered, errorMessage: answered === "failed" ? "The provider did not answer." : null })],
        }),
    });
    const container = await renderArea("Ruvek");
    await type(composer(container), "Plan a trip");
    await pause();
    expect(kept.get("")).toBe("Plan a trip");
    await click(button(container, "Send"));
    await pause();
    expect(text(container, "#ruvek-conversation-title")).toBe("Plan a trip");
    expect(composer(container).value).toBe("");
    await emitEvent(RUVEK_RUN_EVENT, { type: "token", runId: "run-new", delta: "A" });
    await pause();
    expect([...kept.keys()]).toEqual([]);
    expect(text(container, "#ruvek-send-done")).toBe("Sent.");

    answered = "failed";
    await emitEvent(RUVEK_RUN_EVENT, { type: "run_error", runId: "run-new", message: "The provider did not answer." });
    expect(text(container, "#ruvek-send-done")).toBe("Your message is kept above; its answer failed.");
    expect(container.querySelector("#ruvek-send-done")?.className).not.toContain("form-saved");
  });
});
