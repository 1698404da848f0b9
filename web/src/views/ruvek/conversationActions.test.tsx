// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, emitEvent, press, renderArea, text, texts, type, unmount } from "../../testing/dom";
import { conversation, message, snapshot, summary } from "../../testing/ruvek";
import { CONVERSATION_PAGE_TURNS, forgetOpenConversation, newConversationKey } from "./RuvekChat";
import { nextAfterDelete, titleKeyAction } from "./conversationActions";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const HOSTILE = 'Refused <img src=x onerror="window.pwned=1">';

// Three conversations in the list, each read back with one message; the
// list follows renames and deletes as the core answers them.
function chatBridge(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  let conversations = [
    summary({ conversationId: "conv-1", title: "Trip plans" }),
    summary({ conversationId: "conv-2", title: "Tax return" }),
    summary({ conversationId: "conv-3", title: "Recipes" }),
  ];
  const invoke = bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot({ conversations }),
    read_ruvek_conversation: async ({ conversationId }) => {
      const found = conversations.find((c) => c.conversationId === conversationId);
      if (found === undefined) throw "Unable to load Ruvek conversation: no rows returned";
      return conversation({ summary: found, messages: [message({ messageId: `${String(conversationId)}-m1`, content: `in ${found.title}` })] });
    },
    rename_ruvek_conversation: async ({ input }) => {
      const { conversationId, title } = input as { conversationId: string; title: string };
      const trimmed = title.trim();
      if (trimmed === "") throw "Conversation title is required";
      conversations = conversations.map((c) => (c.conversationId === conversationId ? { ...c, title: trimmed } : c));
      return conversations.find((c) => c.conversationId === conversationId);
    },
    delete_ruvek_conversation: async ({ input }) => {
      const { conversationId } = input as { conversationId: string };
      conversations = conversations.filter((c) => c.conversationId !== conversationId);
      return { conversationId, messages: 1, runs: 0, toolCalls: 0, approvals: 0, receipts: 0 };
    },
    ...extra,
  });
  return { invoke, remove: (id: string) => (conversations = conversations.filter((c) => c.conversationId !== id)), rename: (id: string, title: string) => (conversations = conversations.map((c) => (c.conversationId === id ? { ...c, title } : c))) };
}

function row(container: HTMLElement, id: string): HTMLElement {
  return element(container, `.ruvek-conversation-list li[data-conversation-id="${id}"]`);
}

describe("renaming a conversation", () => {
  it("saves from the list on Enter and cancels on Escape", async () => {
    const { invoke } = chatBridge();
    const container = await renderArea("Ruvek");
    await click(button(row(container, "conv-2"), "Rename “Tax return”"));
    const field = element<HTMLInputElement>(container, "#ruvek-list-rename-field");
    expect(field.value).toBe("Tax return");
    expect(document.activeElement).toBe(field);
    await type(field, "Taxes abandoned");
    await press(field, "Escape");
    expect(container.querySelector("#ruvek-list-rename-field")).toBeNull();
    expect(callsOf(invoke, "rename_ruvek_conversation")).toEqual([]);
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans", "Tax return", "Recipes"]);

    await click(button(row(container, "conv-2"), "Rename “Tax return”"));
    await type(element(container, "#ruvek-list-rename-field"), "  Taxes 2026 ");
    await press(element(container, "#ruvek-list-rename-field"), "Enter");
    expect(callsOf(invoke, "rename_ruvek_conversation")).toEqual([{ input: { conversationId: "conv-2", title: "  Taxes 2026 " } }]);
    expect(container.querySelector("#ruvek-list-rename-field")).toBeNull();
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans", "Taxes 2026", "Recipes"]);
  });

  it("keeps the field with the core's sentence when a title is refused", async () => {
    chatBridge({ rename_ruvek_conversation: () => Promise.reject(HOSTILE) });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    await click(element(container, "#ruvek-title-rename"));
    const field = element<HTMLInputElement>(container, "#ruvek-title-rename-field");
    await type(field, "x");
    await press(field, "Enter");
    expect(text(container, "#ruvek-title-rename-error")).toBe(HOSTILE);
    expect(container.querySelector("img")).toBeNull();
    expect(element<HTMLInputElement>(container, "#ruvek-title-rename-field").value).toBe("x");
  });

  it("renames the open conversation from its title and shows the new one in both places", async () => {
    const { invoke } = chatBridge();
    const container = await renderArea("Ruvek");
    await click(button(container, "Recipes"));
    await click(element(container, "#ruvek-title-rename"));
    await type(element(container, "#ruvek-title-rename-field"), "Family recipes");
    await click(element(container, ".ruvek-title-save"));
    expect(callsOf(invoke, "rename_ruvek_conversation")).toEqual([{ input: { conversationId: "conv-3", title: "Family recipes" } }]);
    expect(text(container, "#ruvek-conversation-title")).toBe("Family recipes");
    expect(texts(container, ".ruvek-open-conversation")).toContain("Family recipes");
  });
});

describe("deleting a conversation", () => {
  it("asks first, saying what goes and what stays, and deletes nothing on Cancel", async () => {
    const { invoke } = chatBridge();
    const container = await renderArea("Ruvek");
    await click(button(row(container, "conv-1"), "Delete “Trip plans”"));
    const confirm = element(container, ".ruvek-delete-confirm");
    expect(text(confirm, ".ruvek-delete-question")).toBe("Delete “Trip plans”?");
    const said = text(confirm, ".ruvek-delete-text") ?? "";
    for (const part of ["messages", "runs", "tool calls", "approvals", "receipts", "stopped first", "Facts and summaries", "stay in"])
      expect(said).toContain(part);
    expect(element(confirm, ".ruvek-delete-memory").textContent).toBe("Memory");
    expect(document.activeElement).toBe(element(confirm, ".ruvek-delete-cancel"));
    await click(element(confirm, ".ruvek-delete-cancel"));
    expect(container.querySelector(".ruvek-delete-confirm")).toBeNull();
    expect(callsOf(invoke, "delete_ruvek_conversation")).toEqual([]);
  });

  it("opens the next conversation after the open one goes, then the one before, then the empty state", async () => {
    const { invoke } = chatBridge();
    const container = await renderArea("Ruvek");
    await click(button(container, "Tax return"));
    await click(element(container, "#ruvek-title-delete"));
    await click(element(container, ".ruvek-delete-confirm-button"));
    expect(callsOf(invoke, "delete_ruvek_conversation")).toEqual([{ input: { conversationId: "conv-2" } }]);
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans", "Recipes"]);
    expect(text(container, "#ruvek-conversation-title")).toBe("Recipes");
    // The last one in the list: the one before it opens.
    await click(element(container, "#ruvek-title-delete"));
    await click(element(container, ".ruvek-delete-confirm-button"));
    expect(text(container, "#ruvek-conversation-title")).toBe("Trip plans");
    await click(button(row(container, "conv-1"), "Delete “Trip plans”"));
    await click(element(container, ".ruvek-delete-confirm-button"));
    expect(container.querySelector("#ruvek-conversation-title")).toBeNull();
    expect(text(container, ".ruvek-empty")).toBe("No conversations yet.");
    expect(texts(container, ".ruvek-chat-scroll .ruvek-empty")).toEqual(["Open a conversation, or send a message to start a new one."]);
  });

  it("shows a refused delete verbatim and keeps the conversation", async () => {
    chatBridge({ delete_ruvek_conversation: () => Promise.reject(HOSTILE) });
    const container = await renderArea("Ruvek");
    await click(button(row(container, "conv-3"), "Delete “Recipes”"));
    await click(element(container, ".ruvek-delete-confirm-button"));
    expect(text(container, "#ruvek-list-delete-confirm-error")).toBe(HOSTILE);
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip plans", "Tax return", "Recipes"]);
  });
});

describe("changes made in another window", () => {
  it("follows a rename and a delete the core announces", async () => {
    const { invoke, remove, rename } = chatBridge();
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    rename("conv-1", "Trip to Porto");
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "renamed" });
    expect(text(container, "#ruvek-conversation-title")).toBe("Trip to Porto");
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Trip to Porto", "Tax return", "Recipes"]);

    remove("conv-1");
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "deleted" });
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Tax return", "Recipes"]);
    expect(text(container, "#ruvek-conversation-title")).toBe("Tax return");
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toEqual({ conversationId: "conv-2", turns: CONVERSATION_PAGE_TURNS });
    // Another conversation going leaves the open one open.
    remove("conv-3");
    await emitEvent("ruvek://conversations", { conversationId: "conv-3", change: "deleted" });
    expect(text(container, "#ruvek-conversation-title")).toBe("Tax return");
    expect(texts(container, ".ruvek-open-conversation")).toEqual(["Tax return"]);
  });
});

describe("Ctrl+N", () => {
  it("leaves the open conversation for a new one with the composer focused", async () => {
    chatBridge();
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    expect(text(container, "#ruvek-conversation-title")).toBe("Trip plans");
    await press(document.body, "n", { ctrlKey: true });
    expect(container.querySelector("#ruvek-conversation-title")).toBeNull();
    const composer = element<HTMLTextAreaElement>(container, "#ruvek-composer");
    expect(document.activeElement).toBe(composer);
    expect(text(container, 'label[for="ruvek-composer"]')).toBe("Message (starts a new conversation)");
  });

  it("is only Ctrl with N", () => {
    const base = { key: "n", ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, isComposing: false };
    const rows: Array<[Partial<typeof base>, boolean]> = [
      [{}, true],
      [{ key: "N" }, true],
      [{ ctrlKey: false }, false],
      [{ shiftKey: true }, false],
      [{ altKey: true }, false],
      [{ metaKey: true }, false],
      [{ isComposing: true }, false],
      [{ key: "m" }, false],
    ];
    for (const [change, expected] of rows) expect(newConversationKey({ ...base, ...change }), JSON.stringify(change)).toBe(expected);
  });
});

describe("helpers", () => {
  it("picks the conversation that follows a deleted one", () => {
    const list = ["a", "b", "c"].map((id) => summary({ conversationId: id }));
    const rows: Array<[string, string | null]> = [
      ["a", "b"],
      ["b", "c"],
      ["c", "b"],
      ["gone already", "a"],
    ];
    for (const [deleted, next] of rows) expect(nextAfterDelete(list, deleted), deleted).toBe(next);
    expect(nextAfterDelete([summary({ conversationId: "a" })], "a")).toBeNull();
    expect(nextAfterDelete([], "a")).toBeNull();
  });

  it("reads Enter as save and Escape as cancel, but not while composing", () => {
    expect(titleKeyAction({ key: "Enter", isComposing: false })).toBe("save");
    expect(titleKeyAction({ key: "Escape", isComposing: false })).toBe("cancel");
    expect(titleKeyAction({ key: "Enter", isComposing: true })).toBeNull();
    expect(titleKeyAction({ key: "a", isComposing: false })).toBeNull();
  });
});
