// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, choose, click, deferred, element, emitEvent, press, renderArea, settle, text, texts, type, unmount } from "../../testing/dom";
import { conversation, message, outcome, providerModel, run, snapshot, summary } from "../../testing/ruvek";
import { RUVEK_RUN_EVENT, type RuvekMessage, type RuvekMessageVersions } from "../../bridge/ruvek";
import { DRAFT_KEEP_DELAY_MS, forgetOpenConversation, titleFromMessage } from "./RuvekChat";
import { joinPages } from "./conversationPages";
import { EDIT_DRAFT_NOTES, editDraftPlace, startEditDraft } from "./editDraft";
import { canContinue, editorKeyAction, editsLastMessage, isConversationBusy, joinContinuations, lastUserMessage, versionsPlaces } from "./messageVersions";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const REFUSED = "Ruvek is still answering in this conversation; wait for the answer to end or stop it first";

// The two lines of one conversation, as the core keeps them: the first
// question with its answer, and its edit with the edit's answer. The core's
// view of which line is shown, and whether a run goes, is what it answers.
function versionsBridge(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  const state = { shown: "first" as "first" | "edited", edited: false, runStatus: "completed" };
  const first = [
    message({ messageId: "u1", content: "Plan a trip" }),
    message({ messageId: "a1", role: "assistant", runId: "r1", content: "Lisbon, by train." }),
  ];
  const edited = [
    message({ messageId: "u2", content: "Plan a short trip" }),
    message({ messageId: "a2", role: "assistant", runId: "r2", content: "Porto, for a weekend." }),
  ];
  const read = () => {
    if (!state.edited) return conversation({ messages: first, runs: [run({ runId: "r1", requesterMessageId: "u1", status: state.runStatus })] });
    const onFirst = state.shown === "first";
    const versions: RuvekMessageVersions = onFirst
      ? { messageId: "u1", index: 1, count: 2, previousMessageId: null, nextMessageId: "u2" }
      : { messageId: "u2", index: 2, count: 2, previousMessageId: "u1", nextMessageId: null };
    return conversation({
      messages: onFirst ? first : edited,
      runs: [run({ runId: onFirst ? "r1" : "r2", requesterMessageId: onFirst ? "u1" : "u2", status: state.runStatus })],
      versions: [versions],
    });
  };
  const invoke = bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot(),
    list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test"), providerModel("gpt-big")],
    read_ruvek_conversation: async () => read(),
    edit_ruvek_message: async () => {
      if (state.runStatus !== "completed") throw REFUSED;
      state.edited = true;
      state.shown = "edited";
      return outcome({ userMessage: edited[0], run: run({ runId: "r2", requesterMessageId: "u2", status: "queued" }) });
    },
    show_ruvek_message_version: async ({ input }) => {
      state.shown = (input as { messageId: string }).messageId === "u1" ? "first" : "edited";
      return null;
    },
    regenerate_ruvek_answer: async () => outcome({ run: run({ runId: "r3", requesterMessageId: "u1", status: "queued" }) }),
    ...extra,
  });
  return { invoke, state };
}

async function openTrip() {
  const container = await renderArea("Ruvek");
  await click(button(container, "Trip plans"));
  return container;
}

const editField = (container: HTMLElement) => element<HTMLTextAreaElement>(container, ".ruvek-edit-field");

// Regression: an edit's text was lost when another window edited the same
// message, showed another version in its place or deleted the conversation.
describe("an edit while another window changes the conversation", () => {
  const TYPED = "Plan a trip by night train, with a stop in Lyon";
  const cases = [
    // What the other window does, the message edited here, and what the chat then says (null: the edit stays open at its message).
    { name: "regenerates the answer", editing: "u1", before: "first", change: "versions", after: { shown: "first" }, note: null },
    { name: "edits the same message", editing: "u1", before: "first", change: "versions", after: { edited: true, shown: "edited" }, note: EDIT_DRAFT_NOTES.newer },
    { name: "shows another version in its place", editing: "u2", before: "edited", change: "versions", after: { shown: "first" }, note: EDIT_DRAFT_NOTES.gone },
    { name: "deletes the conversation", editing: "u1", before: "first", change: "deleted", after: {}, note: EDIT_DRAFT_NOTES.deleted },
  ] as const;

  it.each(cases)("keeps what was typed when it $name", async ({ editing, before, change, after, note }) => {
    const core = { deleted: false };
    const { invoke, state } = versionsBridge({
      read_ruvek_runtime_snapshot: async () => snapshot({ conversations: core.deleted ? [] : [summary()] }),
      execute_ruvek_turn: async (args) => outcome({ conversationId: (args.input as { conversationId?: string }).conversationId ?? "conv-new" }),
    });
    if (before === "edited") Object.assign(state, { edited: true, shown: "edited" });
    const container = await openTrip();
    await click(element(container, `[data-message-id="${editing}"] .ruvek-message-edit`));
    await type(editField(container), TYPED);

    Object.assign(state, after);
    core.deleted = change === "deleted";
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change });

    if (note === null) {
      expect(element<HTMLTextAreaElement>(container, `#ruvek-edit-${editing}-field`).value).toBe(TYPED);
      expect(container.querySelector("#ruvek-edit-stale")).toBeNull();
      return;
    }
    // One sentence, the text as typed, and one way on: a new message.
    expect(text(container, "#ruvek-edit-stale-note")).toBe(note);
    expect(element<HTMLTextAreaElement>(container, "#ruvek-edit-stale-field").value).toBe(TYPED);
    expect(container.querySelectorAll(".ruvek-message-editor")).toHaveLength(0);
    // Reading the line again keeps it.
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "renamed" });
    expect(element<HTMLTextAreaElement>(container, "#ruvek-edit-stale-field").value).toBe(TYPED);
    await click(button(container, "Send as a new message"));
    // Into a new conversation (the core makes it with the turn) when its own was deleted.
    const sent = callsOf(invoke, "execute_ruvek_turn").map((c) => c.input as { conversationId?: string; content: string; title?: string });
    expect(sent.map((t) => [t.conversationId, t.content])).toEqual([[change === "deleted" ? undefined : "conv-1", TYPED]]);
    if (change === "deleted") expect(sent[0]!.title).toBe(titleFromMessage(TYPED));
    expect(callsOf(invoke, "edit_ruvek_message")).toHaveLength(0);
    expect(container.querySelector("#ruvek-edit-stale")).toBeNull();
  });

  it("keeps the text of a send as a new message the core refused, starts no edit over it, and Discard lets it go", async () => {
    const { state } = versionsBridge({ execute_ruvek_turn: async () => Promise.reject("The provider is not reachable.") });
    const container = await openTrip();
    await click(element(container, '[data-message-id="u1"] .ruvek-message-edit'));
    await type(editField(container), TYPED);
    Object.assign(state, { edited: true, shown: "edited" });
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "versions" });
    await click(button(container, "Send as a new message"));
    expect(text(container, "#ruvek-send-error")).toBe("The provider is not reachable.");
    expect(element<HTMLTextAreaElement>(container, "#ruvek-edit-stale-field").value).toBe(TYPED);
    // No other edit starts over it, by Edit or by Up.
    expect(element<HTMLButtonElement>(container, '[data-message-id="u2"] .ruvek-message-edit').disabled).toBe(true);
    await press(element(container, "#ruvek-composer"), "ArrowUp");
    expect(container.querySelectorAll(".ruvek-message-editor")).toHaveLength(0);
    expect(element<HTMLTextAreaElement>(container, "#ruvek-edit-stale-field").value).toBe(TYPED);
    await click(button(container, "Discard"));
    expect(element<HTMLButtonElement>(container, '[data-message-id="u2"] .ruvek-message-edit').disabled).toBe(false);
    expect(container.querySelector("#ruvek-edit-stale")).toBeNull();
  });

  // The core drops a conversation's draft with a message that begins with it;
  // an edit sent as a new message is such a message while the composer still
  // holds its first words, and those words must stay kept.
  it("keeps the composer's words kept when an edit sent as a new message began with them", async () => {
    const kept = new Map<string, string>();
    const { state } = versionsBridge({
      read_ruvek_draft: async () => ({ conversationId: "conv-1", content: kept.get("conv-1") ?? "", updatedAt: null }),
      save_ruvek_draft: async (args) => {
        const input = args.input as { conversationId?: string; content: string };
        if (input.content.trim() === "") kept.delete(input.conversationId ?? "");
        else kept.set(input.conversationId ?? "", input.content);
        return { conversationId: input.conversationId ?? null, content: input.content, updatedAt: null };
      },
      execute_ruvek_turn: async (args) => {
        const input = args.input as { conversationId: string; content: string };
        const draft = kept.get(input.conversationId);
        if (draft !== undefined && input.content.startsWith(draft.trim())) kept.delete(input.conversationId);
        return outcome({ conversationId: input.conversationId });
      },
    });
    const container = await openTrip();
    await type(element(container, "#ruvek-composer"), "Plan a trip");
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, DRAFT_KEEP_DELAY_MS + 50));
    });
    await settle();
    expect(kept.get("conv-1")).toBe("Plan a trip");
    await click(element(container, '[data-message-id="u1"] .ruvek-message-edit'));
    await type(editField(container), TYPED);
    Object.assign(state, { edited: true, shown: "edited" });
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "versions" });
    await click(button(container, "Send as a new message"));
    await settle();
    expect(element<HTMLTextAreaElement>(container, "#ruvek-composer").value).toBe("Plan a trip");
    expect(kept.get("conv-1")).toBe("Plan a trip");
  });

  // The core announces the new line before it answers the save: that line is
  // the save's own, not a change made elsewhere.
  it.each([
    ["taken", null],
    ["refused, another window having edited the message meanwhile", EDIT_DRAFT_NOTES.newer],
  ] as const)("holds no edit while its own save goes, and after a save %s says what the line holds", async (_how, note) => {
    const pending = deferred<unknown>();
    const { state } = versionsBridge({ edit_ruvek_message: () => pending.promise });
    const container = await openTrip();
    await click(element(container, '[data-message-id="u1"] .ruvek-message-edit'));
    await type(editField(container), TYPED);
    await press(editField(container), "Enter");
    Object.assign(state, { edited: true, shown: "edited" });
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "versions" });
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a short trip", "Porto, for a weekend."]);
    expect(container.querySelector("#ruvek-edit-stale")).toBeNull();
    if (note === null) pending.resolve(outcome({ userMessage: message({ messageId: "u2" }), run: run({ runId: "r2", requesterMessageId: "u2", status: "queued" }) }));
    else pending.reject("Ruvek message u1 has a newer version.");
    await settle();
    expect(container.querySelector("#ruvek-edit-stale-note")?.textContent ?? null).toBe(note);
    if (note !== null) expect(element<HTMLTextAreaElement>(container, "#ruvek-edit-stale-field").value).toBe(TYPED);
    expect(container.querySelectorAll(".ruvek-message-editor")).toHaveLength(0);
  });

  it("tells each place of an edit from the line shown", () => {
    const u1 = message({ messageId: "u1", content: "Plan a trip" });
    const a1 = message({ messageId: "a1", role: "assistant", content: "Lisbon." });
    const u3 = message({ messageId: "u3", content: "And back?" });
    const a3 = message({ messageId: "a3", role: "assistant", content: "By bus." });
    const u3b = message({ messageId: "u3b", content: "And back by train?" });
    const line = conversation({ messages: [u1, a1, u3, a3] });
    const draft = { ...startEditDraft(line, u3), content: "And back by boat?" };
    expect(draft).toMatchObject({ conversationId: "conv-1", messageId: "u3", after: "a1", versions: 1 });
    const v = (messageId: string, count: number) => ({ messageId, index: count, count, previousMessageId: null, nextMessageId: null });
    const rows = [
      ["the same line", line, "editing"],
      ["a new turn after it", conversation({ messages: [u1, a1, u3, a3, message({ messageId: "u4" })] }), "editing"],
      ["another window's edit of it, shown", conversation({ messages: [u1, a1, u3b], versions: [v("u3b", 2)] }), "newer"],
      ["a newer version of it, shown with it", conversation({ messages: [u1, a1, u3, a3], versions: [v("u3", 2)] }), "newer"],
      ["an earlier message edited, its line without it", conversation({ messages: [message({ messageId: "u1b" })], versions: [v("u1b", 2)] }), "gone"],
      ["another conversation", conversation({ summary: summary({ conversationId: "conv-2" }), messages: [u3] }), "gone"],
      ["nothing read", null, "gone"],
    ] as const;
    for (const [name, shown, place] of rows) expect(editDraftPlace(draft, shown), name).toBe(place);
    expect(editDraftPlace({ ...draft, deleted: true, conversationId: null }, line)).toBe("deleted");
  });
});

describe("editing a sent message", () => {
  it.each([
    ["Enter", async (c: HTMLElement) => press(editField(c), "Enter")],
    ["Save", async (c: HTMLElement) => click(button(c, "Save"))],
  ])("opens the text in place and %s sends it as a new version, shown as 2 of 2", async (_how, save) => {
    const { invoke } = versionsBridge();
    const container = await openTrip();
    await click(element(container, '[data-message-id="u1"] .ruvek-message-edit'));
    expect(editField(container).value).toBe("Plan a trip");
    expect(document.activeElement).toBe(editField(container));
    await type(editField(container), "Plan a short trip");
    await save(container);
    const [call] = callsOf(invoke, "edit_ruvek_message");
    expect(call!.input).toMatchObject({ conversationId: "conv-1", messageId: "u1", content: "Plan a short trip" });
    expect(Object.keys(call!.input as object)).toEqual(["conversationId", "messageId", "content", "requestId"]);
    expect(container.querySelector(".ruvek-edit-field")).toBeNull();
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a short trip", "Porto, for a weekend."]);
    expect(text(container, '[data-message-id="u2"] .ruvek-version-place')).toBe("2 of 2");
  });

  it("cancels on Escape and on Cancel with nothing sent", async () => {
    const { invoke } = versionsBridge();
    const container = await openTrip();
    for (const cancel of [() => press(editField(container), "Escape"), () => click(button(container, "Cancel"))]) {
      await click(element(container, '[data-message-id="u1"] .ruvek-message-edit'));
      await type(editField(container), "Something else");
      await cancel();
      expect(container.querySelector(".ruvek-edit-field")).toBeNull();
      expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a trip", "Lisbon, by train."]);
    }
    expect(callsOf(invoke, "edit_ruvek_message")).toHaveLength(0);
  });

  it("shows a refusal in the core's words, keeps what was typed, and sends it again under the same request id", async () => {
    const { invoke, state } = versionsBridge();
    const container = await openTrip();
    await click(element(container, '[data-message-id="u1"] .ruvek-message-edit'));
    await type(editField(container), "Plan a short trip");
    // A run started in another window since this one read the conversation.
    state.runStatus = "running";
    await press(editField(container), "Enter");
    expect(text(container, "#ruvek-edit-u1-error")).toBe(REFUSED);
    expect(editField(container).value).toBe("Plan a short trip");
    state.runStatus = "completed";
    await click(button(container, "Save"));
    const [refused, taken] = callsOf(invoke, "edit_ruvek_message").map((c) => c.input as { requestId: string });
    expect(taken!.requestId).toBe(refused!.requestId);
    expect(text(container, '[data-message-id="u2"] .ruvek-version-place')).toBe("2 of 2");
  });

  it("edits the last message sent on Up in an empty composer, and only then", async () => {
    versionsBridge();
    const container = await openTrip();
    const composer = element<HTMLTextAreaElement>(container, "#ruvek-composer");
    await type(composer, "not empty");
    await press(composer, "ArrowUp");
    expect(container.querySelector(".ruvek-edit-field")).toBeNull();
    await type(composer, "");
    await press(composer, "ArrowUp", { shiftKey: true });
    expect(container.querySelector(".ruvek-edit-field")).toBeNull();
    await press(composer, "ArrowUp");
    expect(editField(container).closest("[data-message-id]")?.getAttribute("data-message-id")).toBe("u1");
    expect(document.activeElement).toBe(editField(container));
  });
});

describe("versions and regenerating", () => {
  it("moves between versions with the arrows, each reading the line the core shows", async () => {
    const { invoke, state } = versionsBridge();
    state.edited = true;
    state.shown = "edited";
    const container = await openTrip();
    expect(text(container, ".ruvek-version-place")).toBe("2 of 2");
    expect(button(container, "Next version").disabled).toBe(true);
    await click(button(container, "Previous version"));
    expect(callsOf(invoke, "show_ruvek_message_version")).toEqual([{ input: { conversationId: "conv-1", messageId: "u1" } }]);
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a trip", "Lisbon, by train."]);
    expect(text(container, ".ruvek-version-place")).toBe("1 of 2");
    expect(button(container, "Previous version").disabled).toBe(true);
    await click(button(container, "Next version"));
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a short trip", "Porto, for a weekend."]);
  });

  it("follows a version shown in another window", async () => {
    const { state } = versionsBridge();
    state.edited = true;
    state.shown = "edited";
    const container = await openTrip();
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a short trip", "Porto, for a weekend."]);
    state.shown = "first";
    await emitEvent("ruvek://conversations", { conversationId: "conv-1", change: "versions" });
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a trip", "Lisbon, by train."]);
    expect(text(container, ".ruvek-version-place")).toBe("1 of 2");
  });

  it.each([
    ["with the chat's model", "", {}],
    ["with another model chosen beside it", "gpt-big", { model: "gpt-big" }],
  ])("regenerates an answer %s", async (_label, model, extra) => {
    const { invoke } = versionsBridge();
    const container = await openTrip();
    if (model !== "") await choose(element(container, '[data-message-id="a1"] .ruvek-regenerate-model'), model);
    await click(element(container, '[data-message-id="a1"] .ruvek-regenerate-start'));
    const [call] = callsOf(invoke, "regenerate_ruvek_answer");
    const input = call!.input as Record<string, unknown>;
    expect(input).toEqual({ conversationId: "conv-1", messageId: "a1", requestId: input.requestId, ...extra });
    expect(String(input.requestId)).toMatch(/^ruvek-turn-/);
  });

  it("offers Edit, Regenerate and the arrows only once the conversation's run has ended", async () => {
    const { state } = versionsBridge();
    state.edited = true;
    state.shown = "edited";
    state.runStatus = "running";
    const container = await openTrip();
    const controls = () => [
      element<HTMLButtonElement>(container, '[data-message-id="u2"] .ruvek-message-edit'),
      element<HTMLButtonElement>(container, '[data-message-id="a2"] .ruvek-regenerate-start'),
      button(container, "Previous version"),
    ];
    expect(controls().map((b) => b.disabled)).toEqual([true, true, true]);
    // Up does not open the editor while the answer is written.
    await press(element(container, "#ruvek-composer"), "ArrowUp");
    expect(container.querySelector(".ruvek-edit-field")).toBeNull();
    state.runStatus = "completed";
    await emitEvent(RUVEK_RUN_EVENT, { type: "run_finished", runId: "r2", outcome: "completed" });
    expect(controls().map((b) => b.disabled)).toEqual([false, false, false]);
  });

  it("shows a refused regenerate in the core's words", async () => {
    versionsBridge({ regenerate_ruvek_answer: () => Promise.reject("Choose a model the provider lists for Ruvek") });
    const container = await openTrip();
    await click(element(container, '[data-message-id="a1"] .ruvek-regenerate-start'));
    expect(text(container, "#ruvek-regenerate-a1-error")).toBe("Choose a model the provider lists for Ruvek");
    expect(element<HTMLButtonElement>(container, '[data-message-id="a1"] .ruvek-regenerate-start').disabled).toBe(false);
  });
});

describe("versions across pages", () => {
  // Two lines of one conversation that part at the second question: the
  // stand-in core answers the newest two messages of the line shown, or,
  // with `before`, all of that line before the message.
  const lineA = [
    message({ messageId: "u1", content: "Plan a trip" }),
    message({ messageId: "a1", role: "assistant", runId: "r1", content: "Where to?" }),
    message({ messageId: "u2", content: "By the sea" }),
    message({ messageId: "a2", role: "assistant", runId: "r2", content: "Lisbon." }),
  ];
  const lineB = [
    ...lineA.slice(0, 2),
    message({ messageId: "u2b", content: "In the hills" }),
    message({ messageId: "a2b", role: "assistant", runId: "r2b", content: "Sintra." }),
    message({ messageId: "u3b", content: "And to eat?" }),
    message({ messageId: "a3b", role: "assistant", runId: "r3b", content: "Travesseiros." }),
  ];

  it("shows the line the core reads after a move, not the earlier line's messages joined to it", async () => {
    let line = lineA;
    const versions = () =>
      line === lineA
        ? [{ messageId: "u2", index: 1, count: 2, previousMessageId: null, nextMessageId: "u2b" }]
        : [{ messageId: "u2b", index: 2, count: 2, previousMessageId: "u2", nextMessageId: null }];
    bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async (args) => {
        const end = args.before === undefined ? line.length : line.findIndex((m) => m.messageId === args.before);
        const start = args.before === undefined ? end - 2 : 0;
        const shown = line.slice(start, end);
        return { ...conversation({ messages: shown, versions: versions().filter((v) => shown.some((m) => m.messageId === v.messageId)) }), olderMessages: start };
      },
      show_ruvek_message_version: async ({ input }) => {
        line = (input as { messageId: string }).messageId === "u2b" ? lineB : lineA;
        return null;
      },
    });
    const container = await openTrip();
    await click(button(container, "Show earlier messages (2)"));
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a trip", "Where to?", "By the sea", "Lisbon."]);
    await click(button(container, "Next version"));
    expect(texts(container, ".ruvek-message-content")).toEqual(["And to eat?", "Travesseiros."]);
    await click(button(container, "Show earlier messages (4)"));
    expect(texts(container, ".ruvek-message-content")).toEqual(lineB.map((m) => m.content));
    expect(text(container, ".ruvek-version-place")).toBe("2 of 2");
  });
});

describe("versions helpers", () => {
  const m = (messageId: string, role: string, runId: string | null = null, content = "text") =>
    message({ messageId, role, runId, content }) as RuvekMessage;
  const v = (messageId: string): RuvekMessageVersions => ({ messageId, index: 2, count: 2, previousMessageId: "x", nextMessageId: null });

  it("draws an answer's versions at the answer shown when the first answer only asked for tools", () => {
    const messages = [m("u1", "user"), m("a1", "assistant", "r1", ""), m("t1", "tool", "r1"), m("a2", "assistant", "r1"), m("u2", "user")];
    const drawn = (x: RuvekMessage) => x.content !== "";
    const places = versionsPlaces(messages, [v("u1"), v("a1")], drawn);
    expect([...places.keys()]).toEqual(["u1", "a2"]);
    expect(places.get("a2")?.messageId).toBe("a1");
    // A tool-only answer whose run shows nothing more has its arrows nowhere else.
    expect([...versionsPlaces([m("u1", "user"), m("a1", "assistant", "r1", ""), m("u2", "user")], [v("a1")], drawn).keys()]).toEqual([]);
  });

  it("reads keys, the last message sent and a going run", () => {
    const none = { shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, isComposing: false };
    const rows: Array<[Partial<typeof none> & { key: string }, string, boolean]> = [
      [{ key: "ArrowUp" }, "", true],
      [{ key: "ArrowUp" }, " ", false],
      [{ key: "ArrowUp", ctrlKey: true }, "", false],
      [{ key: "ArrowUp", isComposing: true }, "", false],
      [{ key: "ArrowDown" }, "", false],
    ];
    for (const [key, draft, expected] of rows) expect(editsLastMessage({ ...none, ...key }, draft), JSON.stringify([key, draft])).toBe(expected);
    expect(editorKeyAction({ key: "Enter", shiftKey: false, isComposing: false })).toBe("save");
    expect(editorKeyAction({ key: "Enter", shiftKey: true, isComposing: false })).toBeNull();
    expect(editorKeyAction({ key: "Escape", shiftKey: false, isComposing: false })).toBe("cancel");
    expect(editorKeyAction({ key: "Enter", shiftKey: false, isComposing: true })).toBeNull();
    expect(lastUserMessage([m("u1", "user"), m("a1", "assistant"), m("u2", "user"), m("a2", "assistant")])?.messageId).toBe("u2");
    expect(lastUserMessage([m("a1", "assistant")])).toBeUndefined();
    for (const [status, going] of [["queued", true], ["running", true], ["cancelling", true], ["requires_action", true], ["completed", false], ["failed", false], ["cancelled", false]] as const)
      expect(isConversationBusy([run({ status })] as never), status).toBe(going);
  });

  it("keeps the versions of the messages an earlier page keeps when pages join", () => {
    const older = { ...conversation({ messages: [m("u0", "user"), m("u1", "user")], versions: [v("u0"), v("u1")] }), olderMessages: 0 };
    const newer = { ...conversation({ messages: [m("u1", "user"), m("u2", "user")], versions: [v("u2")] }), olderMessages: 1 };
    expect(joinPages(older, newer).versions.map((x) => x.messageId)).toEqual(["u0", "u2"]);
  });
});

describe("continuing an answer", () => {
  it("offers Continue beside a stopped last answer and shows the continuation as part of that answer", async () => {
    const state = { continued: false };
    const question = message({ messageId: "u1", content: "Plan a trip" });
    const stopped = message({ messageId: "a1", role: "assistant", runId: "r1", content: "Lisbon, by", status: "cancelled" });
    const rest = message({ messageId: "a2", role: "assistant", runId: "r2", content: " train.", metadata: { continues: "a1" } });
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot(),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () =>
        conversation({
          messages: state.continued ? [question, stopped, rest] : [question, stopped],
          runs: [
            run({ runId: "r1", requesterMessageId: "u1", status: "cancelled" }),
            ...(state.continued ? [run({ runId: "r2", requesterMessageId: "u1", status: "completed" })] : []),
          ],
        }),
      continue_ruvek_answer: async () => {
        state.continued = true;
        return outcome({ run: run({ runId: "r2", requesterMessageId: "u1", status: "queued" }) });
      },
    });
    const container = await openTrip();
    await click(element(container, '[data-message-id="a1"] .ruvek-continue-start'));
    const sent = callsOf(invoke, "continue_ruvek_answer");
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ input: { conversationId: "conv-1", messageId: "a1" } });
    await emitEvent(RUVEK_RUN_EVENT, { type: "run_finished", runId: "r2", outcome: "completed" });
    // One answer: the continuation's words after the stopped ones, no row of its own, nothing more to continue.
    expect(text(container, '[data-message-id="a1"] .ruvek-message-content')).toBe("Lisbon, by train.");
    expect(container.querySelector('[data-message-id="a2"]')).toBeNull();
    expect(container.querySelector(".ruvek-continue-start")).toBeNull();
  });

  it("joins only a continuation of the answer before it, and offers Continue only where the answer can go on", () => {
    const answer = message({ messageId: "a1", role: "assistant", runId: "r1", content: "One", status: "cancelled" });
    const more = message({ messageId: "a2", role: "assistant", runId: "r2", content: " two", status: "cancelled", metadata: { continues: "a1" } });
    const stray = message({ messageId: "a3", role: "assistant", runId: "r3", content: "Three", metadata: { continues: "gone" } });
    const joined = joinContinuations([answer, more, stray]);
    expect(joined.map((j) => [j.message.messageId, j.message.content, j.last.messageId])).toEqual([
      ["a1", "One two", "a2"],
      ["a3", "Three", "a3"],
    ]);
    const runs = [run({ runId: "r1", status: "failed", errorCode: "answer_too_long" }), run({ runId: "r4", status: "failed", errorCode: "provider_request_failed" })];
    const cases: Array<[string, RuvekMessage, boolean, boolean]> = [
      ["stopped and last", answer, true, true],
      ["stopped, not last", answer, false, false],
      ["cut at the limit", { ...answer, status: "failed" }, true, true],
      ["failed otherwise", { ...answer, runId: "r4", status: "failed" }, true, false],
      ["completed", { ...answer, status: "completed" }, true, false],
      ["a question", message({ messageId: "u1", status: "cancelled" }), true, false],
    ];
    for (const [name, last, isLast, expected] of cases) expect([name, canContinue(last, runs, isLast)]).toEqual([name, expected]);
  });
});
