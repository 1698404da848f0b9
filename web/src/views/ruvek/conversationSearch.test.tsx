// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, callsOf, click, deferred, element, renderArea, settle, texts, type, unmount } from "../../testing/dom";
import { conversation, message, snapshot, summary } from "../../testing/ruvek";
import { forgetOpenConversation } from "./RuvekChat";
import { searchKey } from "./ConversationSearch";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

async function press(target: Element, key: string, options: KeyboardEventInit = {}) {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options }));
  });
  await settle();
}

/** Waits, a few milliseconds at a time, until the page shows what `ready` looks for. */
async function until(ready: () => boolean, what: string) {
  for (let i = 0; i < 200 && !ready(); i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 10));
    });
  }
  expect(ready(), what).toBe(true);
}

const HOSTILE = '<img src=x onerror="window.pwned=1">';

function result(conversationId: string, messageId: string | null, title: string, pieces: Array<[string, boolean]>) {
  return { conversationId, messageId, title, excerpt: pieces.map(([text, marked]) => ({ text, marked })) };
}

function searchBridge(search: (query: string) => Promise<unknown>) {
  const conversations = [summary({ conversationId: "conv-1", title: "Trip plans" }), summary({ conversationId: "conv-2", title: "Recipes" })];
  return bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot({ conversations }),
    read_ruvek_conversation: async ({ conversationId }) => {
      const found = conversations.find((c) => c.conversationId === conversationId)!;
      return conversation({
        summary: found,
        messages: [
          message({ messageId: `${String(conversationId)}-m1`, conversationId: String(conversationId), content: "first" }),
          message({ messageId: `${String(conversationId)}-m2`, conversationId: String(conversationId), content: "the fondue place" }),
        ],
      });
    },
    search_ruvek_conversations: ({ input }) => search((input as { query: string }).query),
  });
}

describe("the conversation search", () => {
  it("shows the matching conversations with their marked passages as text and opens one at its message", async () => {
    const invoke = searchBridge(async () => ({
      results: [result("conv-2", "conv-2-m2", "Recipes", [["the ", false], ["fondue", true], [` place ${HOSTILE}`, false]])],
      stillIndexing: false,
    }));
    const container = await renderArea("Ruvek");
    const field = element<HTMLInputElement>(container, "#ruvek-search-field");
    await type(field, "f");
    await type(field, "fon");
    await type(field, " fond ");
    await until(() => container.querySelector(".ruvek-search-result") !== null, "a result");
    // One question for the last text typed, trimmed.
    expect(callsOf(invoke, "search_ruvek_conversations")).toEqual([{ input: { query: "fond" } }]);
    expect(texts(container, ".ruvek-search-title")).toEqual(["Recipes"]);
    expect(texts(container, ".ruvek-search-excerpt mark")).toEqual(["fondue"]);
    expect(texts(container, ".ruvek-search-excerpt")).toEqual([`the fondue place ${HOSTILE}`]);
    expect(container.querySelector(".ruvek-search img")).toBeNull();
    // Regression: the results stood above the whole list, which pushed them
    // out of sight; while a search is typed they stand in its place.
    expect(container.querySelector(".ruvek-open-conversation")).toBeNull();

    await click(element(container, '.ruvek-search-result[data-conversation-id="conv-2"]'));
    await until(() => container.querySelector('[data-search-found="true"]') !== null, "the found message marked");
    expect(element(container, '[data-search-found="true"]').getAttribute("data-message-id")).toBe("conv-2-m2");
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toMatchObject({ conversationId: "conv-2" });
  });

  it("never lets an answer to an older query replace the newer one's", async () => {
    const late = deferred<unknown>();
    const invoke = searchBridge((query) =>
      query === "porto" ? late.promise : Promise.resolve({ results: [result("conv-1", null, "Trip plans", [["Trip plans", false]])], stillIndexing: false }),
    );
    const container = await renderArea("Ruvek");
    const field = element<HTMLInputElement>(container, "#ruvek-search-field");
    await type(field, "porto");
    await until(() => callsOf(invoke, "search_ruvek_conversations").length === 1, "the first question asked");
    await type(field, "trip");
    await until(() => container.querySelector(".ruvek-search-result") !== null, "the newer answer");
    await act(async () => late.resolve({ results: [result("conv-2", "conv-2-m1", "Recipes", [["porto", true]])], stillIndexing: false }));
    await settle();
    expect(texts(container, ".ruvek-search-title")).toEqual(["Trip plans"]);
  });

  it("says a refused query's sentence and that nothing matched, as text", async () => {
    searchBridge((query) => (query === "bad" ? Promise.reject(HOSTILE) : Promise.resolve({ results: [], stillIndexing: false })));
    const container = await renderArea("Ruvek");
    const field = element<HTMLInputElement>(container, "#ruvek-search-field");
    await type(field, "bad");
    await until(() => container.querySelector("#ruvek-search-error") !== null, "the sentence");
    expect(element(container, "#ruvek-search-error").textContent).toBe(HOSTILE);
    expect(container.querySelector("img")).toBeNull();
    await type(field, "harvest");
    await until(() => container.querySelector("#ruvek-search-none") !== null, "no match");
    expect(element(container, "#ruvek-search-none").textContent).toBe("No conversation holds “harvest”.");
  });

  it("says older conversations are still being indexed and asks again until the answer is whole", async () => {
    const answers = [
      { results: [], stillIndexing: true },
      { results: [result("conv-1", null, "Trip plans", [["Trip", true]])], stillIndexing: true },
      { results: [result("conv-1", null, "Trip plans", [["Trip", true]]), result("conv-2", "conv-2-m1", "Recipes", [["trip", true]])], stillIndexing: false },
    ];
    const invoke = searchBridge(async () => answers.shift()!);
    const container = await renderArea("Ruvek");
    const field = element<HTMLInputElement>(container, "#ruvek-search-field");
    await type(field, "trip");
    await until(() => container.querySelector("#ruvek-search-indexing") !== null, "the indexing line");
    // Nothing found yet is not said to be nothing at all.
    expect(container.querySelector("#ruvek-search-none")).toBeNull();
    await until(() => texts(container, ".ruvek-search-title").length === 1, "the part indexed so far");
    expect(container.querySelector("#ruvek-search-indexing")).not.toBeNull();
    await until(() => texts(container, ".ruvek-search-title").length === 2, "the whole answer");
    expect(container.querySelector("#ruvek-search-indexing")).toBeNull();
    expect(callsOf(invoke, "search_ruvek_conversations")).toEqual([
      { input: { query: "trip" } },
      { input: { query: "trip" } },
      { input: { query: "trip" } },
    ]);
  });

  it("takes the focus on Ctrl+K or Ctrl+F and clears on Esc", async () => {
    searchBridge(async () => ({ results: [result("conv-1", null, "Trip plans", [["Trip", true]])], stillIndexing: false }));
    const container = await renderArea("Ruvek");
    const field = element<HTMLInputElement>(container, "#ruvek-search-field");
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans", "Recipes"]);
    for (const key of ["k", "f", "K"]) {
      (document.activeElement as HTMLElement | null)?.blur();
      await press(document.body, key, { ctrlKey: true });
      expect(document.activeElement, key).toBe(field);
    }
    await type(field, "trip");
    await until(() => container.querySelector(".ruvek-search-result") !== null, "a result");
    expect(container.querySelector(".ruvek-open-conversation")).toBeNull();
    await press(field, "Escape");
    expect(field.value).toBe("");
    expect(container.querySelector(".ruvek-search-result")).toBeNull();
    // Cleared, the search gives the list its place back.
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans", "Recipes"]);

    const keys: Array<[Partial<KeyboardEventInit>, boolean]> = [
      [{ key: "k", ctrlKey: true }, true],
      [{ key: "f", ctrlKey: true }, true],
      [{ key: "k" }, false],
      [{ key: "k", ctrlKey: true, shiftKey: true }, false],
      [{ key: "f", ctrlKey: true, altKey: true }, false],
      [{ key: "n", ctrlKey: true }, false],
    ];
    for (const [key, wanted] of keys)
      expect(searchKey({ key: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, isComposing: false, ...key } as never), JSON.stringify(key)).toBe(wanted);
  });
});
