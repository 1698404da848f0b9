// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  bridgeAnswering,
  button,
  callsOf,
  choose,
  click,
  deferred,
  element,
  emitEvent,
  renderArea,
  settle,
  text,
  texts,
  type,
  unmount,
  type Answer,
} from "../testing/dom";
import { approval, conversation, memoryResult, message, outcome, previews, providerModel, run, settings, snapshot, summary } from "../testing/ruvek";
import {
  activityTime,
  applyRunEvent,
  composerKeyAction,
  CONVERSATION_PAGE_TURNS,
  forgetOpenConversation,
  isRetryableRun,
  retryWords,
  NO_LIVE_RUN,
  missingKeyNotice,
  NOT_VERIFIED_LINE,
  NO_PROVIDER_LINE,
  keyFix,
  stoppedByKey,
  runOutcomeLine,
  titleFromMessage,
  toolResultSummary,
} from "./ruvek/RuvekChat";
import { parseRuvekConversation, RUVEK_RUN_EVENT, type RuvekProviderState } from "../bridge/ruvek";
import { plainPreview, toolResultText } from "./ruvek/toolCards";
import { localTime } from "./words";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";
import { WORKSPACE_CHANGED_EVENT } from "./WorkspaceStore";

// A sentence from the core that looks like markup must stay text.
const HOSTILE = 'Provider said <img src=x onerror="window.pwned=1"><b>no</b>';

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

function noMarkupFrom(container: HTMLElement) {
  expect(container.querySelector("main img")).toBeNull();
  expect(container.querySelector("main b")).toBeNull();
  expect((globalThis as { pwned?: unknown }).pwned).toBeUndefined();
}

/** The Ruvek area over a bridge answering the snapshot, the model list and what a case adds. */
function chat(answers: Record<string, Answer>) {
  return bridgeAnswering({
    read_ruvek_runtime_snapshot: async () => snapshot(),
    list_ruvek_models: async () => [providerModel("gpt-test", "GPT Test"), providerModel("gpt-big")],
    create_ruvek_conversation: async () => summary(),
    ...answers,
  });
}

async function openTrip(container: HTMLElement) {
  await click(button(container, "Trip plans"));
}

describe("Ruvek composer", () => {
  it("names a new conversation after the first message, sends into it and opens it", async () => {
    const made = summary({ conversationId: "ruvek.conversation.request.ab", title: "Plan a trip" });
    const invoke = chat({
      execute_ruvek_turn: async () => outcome({ conversationId: made.conversationId }),
      read_ruvek_conversation: async () =>
        conversation({ summary: made, messages: [message({ conversationId: made.conversationId, content: "Plan a trip", status: "submitted" })] }),
    });
    const container = await renderArea("Ruvek");
    await type(element(container, "#ruvek-composer"), "Plan a trip");
    await click(button(container, "Send"));
    // The core makes the conversation with the turn, so a refused turn leaves none.
    expect(callsOf(invoke, "create_ruvek_conversation")).toEqual([]);
    const [call] = callsOf(invoke, "execute_ruvek_turn");
    const input = call!.input as Record<string, unknown>;
    expect(Object.keys(input)).toEqual(["content", "requestId", "title"]);
    expect(input.title).toBe("Plan a trip");
    expect(input.content).toBe("Plan a trip");
    expect(input.requestId).toMatch(/^ruvek-turn-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(callsOf(invoke, "read_ruvek_conversation")).toEqual([{ conversationId: made.conversationId, turns: CONVERSATION_PAGE_TURNS }]);
    expect(text(container, "#ruvek-conversation-title")).toBe("Plan a trip");
    expect(element<HTMLTextAreaElement>(container, "#ruvek-composer").value).toBe("");
    // The list is read again, so the new conversation shows there too.
    expect(callsOf(invoke, "read_ruvek_runtime_snapshot").length).toBeGreaterThan(1);
  });

  it("sends into the open conversation, and once however often Send is clicked", async () => {
    const pending = deferred<unknown>();
    const invoke = chat({
      read_ruvek_conversation: async () => conversation(),
      execute_ruvek_turn: () => pending.promise,
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await type(element(container, "#ruvek-composer"), "And then?");
    const send = button(container, "Send");
    await click(send);
    await click(send);
    expect(send.disabled).toBe(true);
    const calls = callsOf(invoke, "execute_ruvek_turn");
    expect(calls).toHaveLength(1);
    expect(Object.keys(calls[0]!.input as object)).toEqual(["conversationId", "content", "requestId"]);
    expect(calls[0]!.input).toMatchObject({ conversationId: "conv-1", content: "And then?" });
    pending.resolve(outcome());
    await settle();
    expect(text(container, "#ruvek-send-done")).toBe("Sent.");
  });

  // A send the core refused or never answered keeps its request id for the same turn.
  it.each([
    ["Send again", true, async (c: HTMLElement) => click(button(c, "Send again"))],
    ["Send with the text unchanged", true, async (c: HTMLElement) => click(button(c, "Send"))],
    [
      "Send after editing the text",
      false,
      async (c: HTMLElement) => {
        await type(element(c, "#ruvek-composer"), "Plan a shorter trip");
        await click(button(c, "Send"));
      },
    ],
  ])("after a failed send, %s keeps the request id: %s", async (_label, reused, resend) => {
    let answer: () => Promise<unknown> = () => Promise.reject(HOSTILE);
    const invoke = chat({
      execute_ruvek_turn: () => answer(),
      read_ruvek_conversation: async () => conversation(),
    });
    const container = await renderArea("Ruvek");
    await type(element(container, "#ruvek-composer"), "Plan a trip");
    await click(button(container, "Send"));
    expect(text(container, "#ruvek-send-error")).toBe(HOSTILE);
    noMarkupFrom(container);
    expect(element<HTMLTextAreaElement>(container, "#ruvek-composer").value).toBe("Plan a trip");
    answer = async () => outcome();
    await resend(container);
    const [first, second] = callsOf(invoke, "execute_ruvek_turn").map((c) => c.input as Record<string, unknown>);
    expect(second).toBeDefined();
    expect(second!.requestId === first!.requestId).toBe(reused);
    expect(container.querySelector("#ruvek-send-again")).toBeNull();
  });
});

// Regression: after another account signed in, the chat kept the first
// account's open conversation, and Send failed with "Unable to load Ruvek
// conversation: no rows returned".
describe("Ruvek chat across an account change", () => {
  const BOB_NOTES = summary({ conversationId: "conv-bob", title: "Bob's notes", lastMessagePreview: "Groceries" });
  // The core's answers for the account signed in now: Ada (7) has "Trip plans", Bob (8) what the case gives.
  function twoAccounts(bobConversations: readonly object[]) {
    const state = { account: 7, revision: 1 };
    const invoke = chat({
      bootstrap_workspace: async () =>
        workspaceDocument({ account: { ...SIGNED_IN, accountId: state.account }, revision: state.revision }),
      read_ruvek_runtime_snapshot: async () => snapshot({ conversations: state.account === 7 ? [summary()] : bobConversations }),
      read_ruvek_conversation: async (args) => {
        const id = args.conversationId;
        const mine = state.account === 7 ? id === "conv-1" : bobConversations.some((c) => (c as { conversationId: string }).conversationId === id);
        if (!mine) throw "Unable to load Ruvek conversation: no rows returned";
        return id === "conv-1" ? conversation() : conversation({ summary: BOB_NOTES });
      },
      execute_ruvek_turn: async (args) => outcome({ conversationId: (args.input as { conversationId?: string }).conversationId ?? "conv-bob-new" }),
    });
    const switchTo = async (account: number) => {
      state.account = account;
      state.revision += 1;
      await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "account" });
    };
    return { invoke, switchTo };
  }

  it.each([
    ["while the chat is shown, to an account with conversations", "stay", [BOB_NOTES], "Bob's notes"],
    ["while another area is shown, to an account with conversations", "away", [BOB_NOTES], "Bob's notes"],
    ["while another area is shown, to an account with none", "away", [], null],
  ] as const)("opens the new account's own list %s", async (_name, where, bobConversations, opened) => {
    const { invoke, switchTo } = twoAccounts(bobConversations);
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(text(container, "#ruvek-conversation-title")).toBe("Trip plans");
    await type(element(container, "#ruvek-composer"), "For Ada only");
    if (where === "away") await click(button(container, "Providers"));
    await switchTo(8);
    if (where === "away") await click(button(container, "Ruvek"));

    // Bob's newest conversation, or none; nothing of Ada's on the page.
    expect(container.querySelector("#ruvek-conversation-title")?.textContent ?? null).toBe(opened);
    expect(texts(container, ".ruvek-open-conversation")).toEqual(bobConversations.map((c) => c.title));
    expect(container.textContent).not.toContain("Trip plans");
    expect(element<HTMLTextAreaElement>(container, "#ruvek-composer").value).toBe("");
    const readAfter = callsOf(invoke, "read_ruvek_conversation").slice(1);
    expect(readAfter.every((call) => call.conversationId !== "conv-1")).toBe(true);

    // What Bob sends goes to his own conversation.
    await type(element(container, "#ruvek-composer"), "Hello");
    await click(button(container, "Send"));
    const sent = callsOf(invoke, "execute_ruvek_turn").map((call) => (call.input as { conversationId: string; content: string }));
    expect(sent.map((t) => [t.conversationId, t.content])).toEqual([[opened === null ? undefined : "conv-bob", "Hello"]]);
    expect(container.querySelector("#ruvek-send-error")).toBeNull();
  });

  it("opens the first account's conversation again when it signs back in", async () => {
    const { switchTo } = twoAccounts([BOB_NOTES]);
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await switchTo(8);
    expect(text(container, "#ruvek-conversation-title")).toBe("Bob's notes");
    await switchTo(7);
    expect(text(container, "#ruvek-conversation-title")).toBe("Trip plans");
    expect(container.textContent).not.toContain("Bob's notes");
  });
});

// Regression: coming back to an account (after another signed in, or
// after a restart) opened its newest conversation, not the one left open.
describe("Ruvek chat: the conversation last open in each account", () => {
  const PACKING = summary({ conversationId: "conv-new", title: "Packing list", lastMessagePreview: "Socks" });
  const BOB_NOTES = summary({ conversationId: "conv-bob", title: "Bob's notes", lastMessagePreview: "Groceries" });
  // A core that keeps each account's open conversation as the command sets it.
  function keepingCore(kept: Record<number, string | null>) {
    const state = { account: 7, revision: 1 };
    const mine = () => (state.account === 7 ? [PACKING, summary()] : [BOB_NOTES]);
    const answers: Record<string, Answer> = {
      bootstrap_workspace: async () => workspaceDocument({ account: { ...SIGNED_IN, accountId: state.account }, revision: state.revision }),
      read_ruvek_runtime_snapshot: async () => snapshot({ conversations: mine(), openConversationId: kept[state.account] ?? null }),
      read_ruvek_conversation: async (args) => {
        const found = mine().find((c) => c.conversationId === args.conversationId);
        if (found === undefined) throw "Unable to load Ruvek conversation: no rows returned";
        return conversation({ summary: found });
      },
      remember_ruvek_open_conversation: async (args) => {
        if (!mine().some((c) => c.conversationId === args.conversationId)) throw "Unable to load Ruvek conversation: no rows returned";
        kept[state.account] = args.conversationId as string;
        return null;
      },
    };
    const switchTo = async (account: number) => {
      state.account = account;
      state.revision += 1;
      await emitEvent(WORKSPACE_CHANGED_EVENT, { reason: "account" });
    };
    // The program closed and started again: the page forgets, the core keeps.
    const restart = async () => {
      unmount();
      forgetOpenConversation();
      chat(answers);
      return renderArea("Ruvek");
    };
    return { invoke: chat(answers), switchTo, restart };
  }
  const title = (container: HTMLElement) => container.querySelector("#ruvek-conversation-title")?.textContent ?? null;

  it.each(["another account signed in and out again", "a restart"] as const)(
    "opens the older conversation left open, not the newest, after %s",
    async (how) => {
      const kept: Record<number, string | null> = {};
      const { invoke, switchTo, restart } = keepingCore(kept);
      let container = await renderArea("Ruvek");
      await openTrip(container);
      expect(callsOf(invoke, "remember_ruvek_open_conversation")).toEqual([{ conversationId: "conv-1" }]);
      if (how === "a restart") container = await restart();
      else {
        await switchTo(8);
        expect(title(container)).toBe("Bob's notes");
        await switchTo(7);
      }
      expect(title(container)).toBe("Trip plans");
      expect(kept).toEqual({ 7: "conv-1" });
    },
  );

  it.each([
    ["the one kept", "conv-1", "Trip plans"],
    ["the newest when the one kept was deleted", "conv-gone", "Packing list"],
    ["none when none was kept", null, null],
  ] as const)("opens %s at a start", async (_name, keptId, opened) => {
    keepingCore({ 7: keptId });
    const container = await renderArea("Ruvek");
    expect(title(container)).toBe(opened);
  });
});

describe("Ruvek runs as they happen", () => {
  const working = conversation({
    messages: [message({ messageId: "m1", content: "Plan a trip", status: "submitted" })],
    runs: [run({ runId: "run-live", requesterMessageId: "m1", status: "running" })],
  });
  const finished = conversation({
    messages: [
      message({ messageId: "m1", content: "Plan a trip" }),
      message({ messageId: "m2", runId: "run-live", role: "assistant", content: "Lisbon, by train." }),
    ],
    runs: [run({ runId: "run-live", requesterMessageId: "m1", status: "completed", exitReason: "final_answer" })],
  });

  const ev = (type: string, more: Record<string, unknown> = {}) => ({ type, runId: "run-live", ...more });

  it.each([
    // "Waiting for the provider" goes once the provider's text arrives.
    ["streamed tokens joined", [ev("run_started"), ev("status", { phase: "provider" }), ev("token", { delta: "Lis" }), ev("token", { delta: "bon" })], "Lisbon", null],
    ["a phase other than the wait beside the text", [ev("status", { phase: "provider" }), ev("token", { delta: "Lis" }), ev("status", { phase: "tools" })], "Lis", "Running tools"],
    ["a new iteration's answer in place of the last", [ev("token", { delta: "Let me check." }), ev("iteration_started", { n: 2 }), ev("token", { delta: "Lisbon" })], "Lisbon", null],
    ["a whole draft of a call that did not stream", [ev("token", { delta: "Lis" }), ev("assistant_draft", { text: "Lisbon, by train." })], "Lisbon, by train.", null],
    ["markup in the answer as text", [ev("token", { delta: HOSTILE })], HOSTILE, null],
    ["events of the wrong shape left out", [ev("token", { delta: "Lisbon" }), { type: "token", delta: "!" }, ev("token", { delta: 7 }), ev("mystery", { delta: "?" })], "Lisbon", null],
  ])("shows %s", async (_label, events, streamed, phase) => {
    chat({ read_ruvek_conversation: async () => working });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    for (const e of events) await emitEvent(RUVEK_RUN_EVENT, e);
    expect(text(container, '[data-run-id="run-live"] .ruvek-run-stream')).toBe(streamed);
    expect(text(container, '[data-run-id="run-live"] .ruvek-run-phase')).toBe(phase);
    noMarkupFrom(container);
  });

  it("reads the conversation again when the run finishes and shows the stored answer instead of the stream", async () => {
    let stored = working;
    const invoke = chat({ read_ruvek_conversation: async () => stored });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await emitEvent(RUVEK_RUN_EVENT, ev("token", { delta: "Lisbon, by" }));
    expect(text(container, ".ruvek-run-stream")).toBe("Lisbon, by");
    expect(callsOf(invoke, "read_ruvek_conversation")).toHaveLength(1);
    stored = finished;
    await emitEvent(RUVEK_RUN_EVENT, ev("run_finished", { outcome: "completed" }));
    expect(callsOf(invoke, "read_ruvek_conversation")).toHaveLength(2);
    expect(container.querySelector(".ruvek-run-stream")).toBeNull();
    expect(texts(container, ".ruvek-message-content")).toEqual(["Plan a trip", "Lisbon, by train."]);
    // A completed run has nothing to say but its Details: no card is drawn for it.
    expect(container.querySelector('[data-run-id="run-live"]')).toBeNull();
  });

  it("shows a run thread's error verbatim while the stored run still waits", async () => {
    const waiting = conversation({
      messages: [...working.messages],
      runs: [run({ runId: "run-live", requesterMessageId: "m1", status: "requires_action" })],
    });
    chat({ read_ruvek_conversation: async () => waiting });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await emitEvent(RUVEK_RUN_EVENT, ev("run_error", { message: HOSTILE }));
    expect(text(container, ".ruvek-run-live-error")).toBe(HOSTILE);
    noMarkupFrom(container);
  });

  // Regression: a short answer never streamed. The run's view was drawn only
  // from a read of the conversation, which a short run outlives: its tokens
  // were kept but not shown, and the stored answer appeared at once.
  it.each([
    ["into the open conversation", true],
    ["as the first message, which makes its conversation", false],
  ])("streams a run sent %s whose first token arrives right after its start, before any read holds the run", async (_label, open) => {
    const made = summary({ conversationId: "conv-1", title: "Plan a trip" });
    const earlier = conversation({ summary: made, messages: open ? [message({ messageId: "m0", content: "Hello" })] : [], runs: [] });
    const sentMessage = message({ messageId: "m1", content: "Plan a trip", status: "submitted" });
    const fast = run({ runId: "run-fast", requesterMessageId: "m1", status: "queued" });
    const stored = conversation({
      summary: made,
      messages: [
        ...earlier.messages,
        message({ messageId: "m1", content: "Plan a trip" }),
        message({ messageId: "m2", runId: "run-fast", role: "assistant", content: "Lisbon." }),
      ],
      runs: [run({ runId: "run-fast", requesterMessageId: "m1", status: "completed", exitReason: "final_answer" })],
    });
    // The read that opens the conversation answers at once; those after the send wait.
    let sent = false;
    const waiting: Array<ReturnType<typeof deferred<unknown>>> = [];
    const invoke = chat({
      read_ruvek_conversation: () => {
        if (!sent) return Promise.resolve(earlier);
        const read = deferred<unknown>();
        waiting.push(read);
        return read.promise;
      },
      execute_ruvek_turn: async () => {
        sent = true;
        return outcome({ userMessage: sentMessage, run: fast });
      },
    });
    const container = await renderArea("Ruvek");
    if (open) await openTrip(container);
    await type(element(container, "#ruvek-composer"), "Plan a trip");
    await click(button(container, "Send"));
    expect(waiting.length).toBeGreaterThan(0);
    const fastEvent = (type: string, more: Record<string, unknown> = {}) => ({ type, runId: "run-fast", ...more });
    const shownBeforeAnyRead: Array<[string, Record<string, unknown>, string | null]> = [
      ["run_started", {}, null],
      ["token", { delta: "Lis" }, "Lis"],
      ["token", { delta: "bon." }, "Lisbon."],
      // Finished while the read is still on its way: the streamed text stays until the stored answer replaces it.
      ["run_finished", { outcome: "completed" }, "Lisbon."],
    ];
    for (const [type, more, streamed] of shownBeforeAnyRead) {
      await emitEvent(RUVEK_RUN_EVENT, fastEvent(type, more));
      expect(text(container, '[data-run-id="run-fast"] .ruvek-run-stream'), type).toBe(streamed);
    }
    // In the open conversation the message sent shows above its stream.
    expect(texts(container, ".ruvek-message-content")).toEqual(open ? ["Hello", "Plan a trip"] : []);
    for (const read of waiting) read.resolve(stored);
    await settle();
    expect(callsOf(invoke, "read_ruvek_conversation").length).toBeGreaterThan(open ? 1 : 0);
    expect(container.querySelector(".ruvek-run-stream")).toBeNull();
    expect(texts(container, ".ruvek-message-content")).toEqual([...(open ? ["Hello"] : []), "Plan a trip", "Lisbon."]);
    expect(container.querySelector('[data-run-id="run-fast"]')).toBeNull();
  });

  it("keeps the events of each run apart", () => {
    let a = applyRunEvent(undefined, { type: "token", runId: "a", delta: "one" });
    a = applyRunEvent(a, { type: "tool_call", runId: "a", name: "fs.write", argsPreview: '{"content":"[redacted]","path":"/w/n"}' });
    a = applyRunEvent(a, { type: "tool_result", runId: "a", receiptPreview: "written" });
    expect(a).toEqual({
      ...NO_LIVE_RUN,
      text: "one",
      toolCalls: [{ name: "fs.write", argsPreview: '{"content":"[redacted]","path":"/w/n"}' }],
      toolResults: ["written"],
    });
    expect(applyRunEvent(a, { type: "run_finished", runId: "a", outcome: "completed" }).finished).toBe("completed");
    expect(NO_LIVE_RUN.text).toBe("");
  });
});

describe("Ruvek retry", () => {
  it.each([
    ["completed", false, false],
    ["running", false, false],
    ["queued", false, false],
    ["failed", false, true],
    ["cancelled", false, true],
    ["requires_action", false, true],
    ["failed", true, false],
  ])("a %s run (retried already: %s) offers Retry: %s", (status, retried, offered) => {
    const c = parseRuvekConversation(
      conversation({
        runs: [run({ runId: "r1", status }), ...(retried ? [run({ runId: "r2", retryOfRunId: "r1", attempt: 2, status: "queued" })] : [])],
      }),
    );
    expect(isRetryableRun(c.runs[0]!, c.runs)).toBe(offered);
  });

  it("retries a failed run once and follows the new run", async () => {
    const pending = deferred<unknown>();
    let stored = conversation({
      messages: [message({ messageId: "m1" })],
      runs: [run({ runId: "run-failed", requesterMessageId: "m1", status: "failed", errorCode: "provider_error", errorMessage: HOSTILE })],
    });
    const invoke = chat({ read_ruvek_conversation: async () => stored, retry_ruvek_run: () => pending.promise });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(text(container, ".ruvek-run-error")).toBe(`provider_error: ${HOSTILE}`);
    const retry = element<HTMLButtonElement>(container, '[data-run-id="run-failed"] .ruvek-run-retry');
    await click(retry);
    await click(retry);
    expect(callsOf(invoke, "retry_ruvek_run")).toEqual([{ runId: "run-failed" }]);
    const again = run({ runId: "run-again", requesterMessageId: "m1", retryOfRunId: "run-failed", attempt: 2, status: "queued" });
    stored = conversation({ messages: [...stored.messages], runs: [...stored.runs, again] });
    pending.resolve(outcome({ run: again }));
    await settle();
    // Both attempts show under the message; the retried one offers no second retry.
    expect(texts(container, '[data-message-id="m1"] .ruvek-run-status')).toEqual(["failed", "queued"]);
    expect(container.querySelector('[data-run-id="run-failed"] .ruvek-run-retry')).toBeNull();
    await emitEvent(RUVEK_RUN_EVENT, { type: "token", runId: "run-again", delta: "Second try" });
    expect(text(container, '[data-run-id="run-again"] .ruvek-run-stream')).toBe("Second try");
  });

  // Regression: Retry sent the failed run's model again after another was
  // picked, and nothing said which model it would use.
  it("names the chat's current model on Retry when it is not the one the run failed on", () => {
    const provider = { ...snapshot().provider, keySource: null, keyLabel: null, missingKey: null, unverifiedKey: null, refusedKey: null };
    expect(retryWords(run({ model: "gpt-test" }), provider)).toBe("Retry");
    expect(retryWords(run({ model: "qwen2.5:0.5b" }), provider)).toBe("Retry with gpt-test");
    expect(retryWords(run({ model: "qwen2.5:0.5b" }), { ...provider, provider: "local", method: "local" })).toBe("Retry");
  });

  it("shows a refused retry verbatim", async () => {
    chat({
      read_ruvek_conversation: async () => conversation({ runs: [run({ runId: "run-failed", status: "failed" })] }),
      retry_ruvek_run: () => Promise.reject("Legacy Ruvek run has no retry-safe execution snapshot"),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await click(element(container, ".ruvek-run-retry"));
    expect(text(container, "#ruvek-retry-run-failed-error")).toBe("Legacy Ruvek run has no retry-safe execution snapshot");
  });
});

describe("Ruvek approval cards", () => {
  const waiting = conversation({
    messages: [message({ messageId: "m1", content: "Save a note" })],
    runs: [run({ runId: "run-1", requesterMessageId: "m1", status: "requires_action" })],
  });

  it.each([
    ["file_diff", previews.file_diff, "Ruvek wants to write a file: fs.write", ".ruvek-approval-diff", "--- current\n+++ proposed\n+hello\n"],
    ["network_consent", previews.network_consent, "Ruvek wants to reach the network: http.fetch", ".ruvek-host-warning", previews.network_consent.hostWarning],
    ["shell_command", previews.shell_command, "Ruvek wants to run a command: shell.exec", ".ruvek-approval-command", "rm -rf build && make"],
    ["tool_request", previews.tool_request, "Ruvek wants to use a tool: mcp.files.read_text_file", ".ruvek-approval-note", previews.tool_request.message],
    ["tool_request", { kind: "future_kind", tool: "mcp.files.move", message: HOSTILE }, "Ruvek wants to use a tool: mcp.files.move", ".ruvek-approval-note", HOSTILE],
  ])("draws a %s preview", async (kind, preview, title, detail, shown) => {
    const toolId = (preview as { tool: string }).tool;
    bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ pendingApprovals: [approval({ toolId, preview })] }),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () => waiting,
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    const card = element(container, '[data-run-id="run-1"] .ruvek-approval[data-approval-id="appr-1"]');
    expect(card.getAttribute("data-kind")).toBe(kind);
    expect(text(card, "h4")).toBe(title);
    expect(text(card, detail)).toBe(shown);
    expect(button(card, "Approve").disabled).toBe(false);
    expect(button(card, "Reject").disabled).toBe(false);
    noMarkupFrom(container);
  });

  it("shows the network consent's facts: nothing forwarded, nothing followed", async () => {
    bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ pendingApprovals: [approval({ toolId: "http.fetch", preview: previews.network_consent })] }),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () => waiting,
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(texts(container, ".ruvek-approval-facts dd")).toEqual([
      "GET http://127.0.0.1:1457/",
      "127.0.0.1",
      "0 bytes",
      "65536 bytes",
      "15 s",
      "no",
      "no",
      "medium",
    ]);
  });

  it.each([
    ["Approve", true],
    ["Reject", false],
  ])("sends one decision for %s however the buttons are clicked, and keeps the card decided", async (first, approve) => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      // The snapshot may still list the approval while the decision is carried out.
      read_ruvek_runtime_snapshot: async () => snapshot({ pendingApprovals: [approval()] }),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () => waiting,
      resolve_ruvek_tool_approval: () => pending.promise,
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    const card = element(container, ".ruvek-approval");
    await click(button(card, first));
    await click(button(card, first));
    await click(button(card, approve ? "Reject" : "Approve"));
    expect(callsOf(invoke, "resolve_ruvek_tool_approval")).toEqual([{ input: { approvalId: "appr-1", approve } }]);
    pending.resolve(outcome({ run: run({ runId: "run-1", status: approve ? "requires_action" : "failed" }) }));
    await settle();
    const after = element(container, ".ruvek-approval");
    expect(button(after, "Approve").disabled).toBe(true);
    expect(button(after, "Reject").disabled).toBe(true);
    await click(button(after, "Approve"));
    expect(callsOf(invoke, "resolve_ruvek_tool_approval")).toHaveLength(1);
    expect(callsOf(invoke, "read_ruvek_conversation").length).toBeGreaterThan(1);
  });

  it("shows a refused decision verbatim and lets the user decide again", async () => {
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ pendingApprovals: [approval()] }),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () => waiting,
      resolve_ruvek_tool_approval: () => Promise.reject("Ruvek tool approval is no longer pending"),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await click(button(container, "Approve"));
    expect(text(container, "#ruvek-approval-appr-1-error")).toBe("Ruvek tool approval is no longer pending");
    expect(button(container, "Reject").disabled).toBe(false);
    await click(button(container, "Reject"));
    expect(callsOf(invoke, "resolve_ruvek_tool_approval")).toHaveLength(2);
  });

  it("reads the approvals again when a run stops for one", async () => {
    let approvals: object[] = [];
    const invoke = bridgeAnswering({
      read_ruvek_runtime_snapshot: async () => snapshot({ pendingApprovals: approvals }),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () => waiting,
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(container.querySelector(".ruvek-approval")).toBeNull();
    approvals = [approval()];
    await emitEvent(RUVEK_RUN_EVENT, { type: "approval_pending", runId: "run-1", approvalId: "appr-1" });
    expect(callsOf(invoke, "read_ruvek_runtime_snapshot").length).toBeGreaterThan(1);
    expect(element(container, ".ruvek-approval").getAttribute("data-approval-id")).toBe("appr-1");
  });
});

describe("Ruvek model picker", () => {
  it("saves the chosen model with the stored limits and posture", async () => {
    const invoke = chat({ update_ruvek_runtime_settings: async ({ input }) => settings(input as Record<string, unknown>) });
    const container = await renderArea("Ruvek");
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["GPT Test (gpt-test)", "gpt-big"]);
    await choose(element(container, "#ruvek-chat-model"), "gpt-big");
    const [call] = callsOf(invoke, "update_ruvek_runtime_settings");
    expect(call!.input).toEqual({ ...settings({ model: "gpt-big", updatedAt: undefined }), allowCustomModel: false });
    expect(text(container, "#ruvek-chat-model-done")).toBe("Model saved.");
  });

  // Regression: the server in use read "tiny (Desk) (tiny)", and a model
  // two servers list was not told apart.
  it("names every saved server's models once, under the server's label, the one in use first", async () => {
    const invoke = chat({
      read_ruvek_runtime_snapshot: async () =>
        snapshot({
          settings: settings({ model: "tiny" }),
          provider: { configured: true, provider: "openai_compatible", method: "api_key", status: "legacy_verified", assistantAvailable: true, model: "tiny" },
        }),
      list_ruvek_models: async () => [providerModel("tiny", "tiny · Desk")],
      list_openai_compatible_servers: async () => [
        { serverId: "s-desk", label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse: true, models: ["tiny", "qwen"], images: [] },
        { serverId: "s-laptop", label: "Laptop", baseUrl: "http://10.0.0.5:8080/v1", hasKey: true, inUse: false, models: ["qwen"], images: [] },
      ],
      update_ruvek_runtime_settings: async () => settings({ model: "qwen" }),
    });
    const container = await renderArea("Ruvek");
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["tiny · Desk", "qwen · Desk", "qwen · Laptop"]);
    // The server in use's own model is the chat's model; no switch is checked for it.
    await choose(element(container, "#ruvek-chat-model"), "qwen");
    expect(callsOf(invoke, "update_ruvek_runtime_settings").map((c) => (c.input as { model: string }).model)).toEqual(["qwen"]);
    expect(callsOf(invoke, "select_openai_compatible_server")).toEqual([]);
  });

  it.each([
    [true, "#ruvek-chat-model-done", "Server and model chosen."],
    [false, "#ruvek-chat-model-error", "The server at http://10.0.0.5:8080/v1 could not be reached: refused"],
  ])("lists another saved server's models under its label and switches to it (check passes: %s)", async (ok, where, line) => {
    const invoke = chat({
      list_openai_compatible_servers: async () => [
        { serverId: "s-desk", label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse: true, models: ["tiny"], images: [] },
        { serverId: "s-laptop", label: "Laptop", baseUrl: "http://10.0.0.5:8080/v1", hasKey: true, inUse: false, models: ["qwen", "phi"], images: [] },
      ],
      select_openai_compatible_server: async () => ({
        provider: "openai_compatible",
        ok,
        status: ok ? "verified" : "stored_unverified",
        modelCount: 2,
        models: [],
        message: ok ? "The server at http://10.0.0.5:8080/v1 answered, and model qwen replied." : line,
        checkedAt: "2026-02-01T10:05:00Z",
      }),
    });
    const container = await renderArea("Ruvek");
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["GPT Test (gpt-test)", "gpt-big", "qwen · Laptop", "phi · Laptop"]);
    const laptop = [...element<HTMLSelectElement>(container, "#ruvek-chat-model").options].find((o) => o.text === "phi · Laptop")!;
    await choose(element(container, "#ruvek-chat-model"), laptop.value);
    expect(callsOf(invoke, "select_openai_compatible_server")).toEqual([{ input: { serverId: "s-laptop", model: "phi" } }]);
    expect(callsOf(invoke, "update_ruvek_runtime_settings")).toEqual([]);
    expect(text(container, where)).toBe(line);
  });

  it.each([
    ["the save", { update_ruvek_runtime_settings: () => Promise.reject(HOSTILE) }, "#ruvek-chat-model-error"],
    ["the model list", { list_ruvek_models: () => Promise.reject(HOSTILE) }, "#ruvek-chat-models-error"],
  ])("shows a refusal of %s verbatim", async (_label, answers, where) => {
    chat(answers);
    const container = await renderArea("Ruvek");
    if (where === "#ruvek-chat-model-error") await choose(element(container, "#ruvek-chat-model"), "gpt-big");
    expect(text(container, where)).toBe(HOSTILE);
    noMarkupFrom(container);
  });

  // While the built-in model answers, the open conversation picks its own
  // local model; the account's active one is its default and is followed,
  // not copied, and a model gone from the list shows as missing.
  it.each([
    ["a pick of an added model", null, "file-0123456789abcdef", "file-0123456789abcdef"],
    ["back to the account's model", "file-0123456789abcdef", "tumbler", null],
  ])("sets the open conversation's own local model (%s)", async (_label, own, picked, sent) => {
    const local = { configured: true, provider: "local", method: "local", status: "verified", assistantAvailable: true, model: "gpt-test" };
    let current = summary({ model: own });
    const invoke = chat({
      read_ruvek_runtime_snapshot: async () => snapshot({ provider: local }),
      list_ruvek_models: async () => [{ ...providerModel("tumbler", "Built-in"), isDefault: true }, providerModel("file-0123456789abcdef", "My model")],
      read_ruvek_conversation: async () => conversation({ summary: current }),
      update_ruvek_runtime_settings: async ({ input }) => {
        current = summary({ model: (input as { model: string | null }).model });
        return current;
      },
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["Built-in (the account's model)", "My model"]);
    await choose(element(container, "#ruvek-chat-model"), picked);
    expect(callsOf(invoke, "update_ruvek_runtime_settings")).toEqual([{ input: { conversationId: "conv-1", model: sent } }]);
    expect(text(container, "#ruvek-chat-model-done")).toBe("Model saved for this conversation.");
    expect(element<HTMLSelectElement>(container, "#ruvek-chat-model").value).toBe(picked);
  });

  it("shows a conversation's local model that is gone from the list as missing", async () => {
    const local = { configured: true, provider: "local", method: "local", status: "verified", assistantAvailable: true, model: "gpt-test" };
    chat({
      read_ruvek_runtime_snapshot: async () => snapshot({ provider: local }),
      list_ruvek_models: async () => [{ ...providerModel("tumbler", "Built-in"), isDefault: true }],
      read_ruvek_conversation: async () => conversation({ summary: summary({ model: "file-0123456789abcdef" }) }),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["Built-in (the account's model)", "file-0123456789abcdef (missing)"]);
    expect(text(container, "#ruvek-chat-model-missing")).toBe(
      "The model file-0123456789abcdef chosen for this conversation is no longer in the list. Choose another.",
    );
  });

  it("says why no model is listed while the provider is unverified", async () => {
    chat({
      list_ruvek_models: async () => [],
      read_ruvek_runtime_snapshot: async () =>
        snapshot({
          provider: { configured: true, provider: "openai", method: "api_key", status: "stored_unverified", assistantAvailable: true, model: "gpt-test" },
        }),
    });
    const container = await renderArea("Ruvek");
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["gpt-test"]);
    expect(text(container, "#ruvek-chat-models-empty")).toBe("No models are listed until the provider has passed its live check.");
  });

  // Regression: with the chat answering on a verified Key vault key, the
  // picker showed the chat's model above "No models are listed until the
  // provider has passed its live check." It offers that model, and says
  // nothing that contradicts the chat.
  it("offers the chat's model and no contradicting line while the chat answers", async () => {
    chat({ list_ruvek_models: async () => [] });
    const container = await renderArea("Ruvek");
    expect(texts(container, "#ruvek-chat-model option")).toEqual(["gpt-test"]);
    expect(container.querySelector("#ruvek-chat-models-empty")).toBeNull();
  });
});

describe("Ruvek memory read", () => {
  it.each([
    ["a bound", "3", { query: "trip", maxResults: 3 }],
    ["a bound of 0", "0", { query: "trip", maxResults: 0 }],
    ["no bound", "  ", { query: "trip" }],
  ])("reads with %s and shows the records, what was left out and the receipt", async (_label, bound, input) => {
    const invoke = chat({ read_ruvek_memory: async () => memoryResult() });
    const container = await renderArea("Ruvek");
    await type(element(container, "#ruvek-memory-query"), "trip");
    await type(element(container, "#ruvek-memory-max"), bound);
    await click(button(container, "Read memory"));
    expect(callsOf(invoke, "read_ruvek_memory")).toEqual([{ input }]);
    expect(texts(container, ".ruvek-memory-title")).toEqual(["Prefers trains"]);
    expect(texts(container, ".ruvek-memory-excerpt")).toEqual(["Takes the train when the trip is under six hours."]);
    expect(text(container, "#ruvek-memory-omitted")).toBe("2 more records were left out.");
    expect(text(container, "#ruvek-memory-receipt")).toBe(`Receipt rcpt-1 (completed), read at ${localTime("2026-03-01T10:00:00Z")}`);
  });

  it.each(["-1", "2.5", "many"])("refuses the bound %s without calling the core", async (bound) => {
    const invoke = chat({});
    const container = await renderArea("Ruvek");
    await type(element(container, "#ruvek-memory-query"), "trip");
    await type(element(container, "#ruvek-memory-max"), bound);
    await click(button(container, "Read memory"));
    expect(text(container, "#ruvek-memory-local-error")).toBe("Most results must be a whole number of 0 or more.");
    expect(callsOf(invoke, "read_ruvek_memory")).toEqual([]);
  });

  it("shows the core's refusal verbatim and no earlier result", async () => {
    let answer: () => Promise<unknown> = async () => memoryResult();
    chat({ read_ruvek_memory: () => answer() });
    const container = await renderArea("Ruvek");
    await type(element(container, "#ruvek-memory-query"), "trip");
    await click(button(container, "Read memory"));
    expect(texts(container, ".ruvek-memory-title")).toEqual(["Prefers trains"]);
    answer = () => Promise.reject("memory.read wildcard or empty-term queries are not allowed");
    await type(element(container, "#ruvek-memory-query"), "*");
    await click(button(container, "Read memory"));
    expect(text(container, "#ruvek-memory-error")).toBe("memory.read wildcard or empty-term queries are not allowed");
    expect(container.querySelector(".ruvek-memory-title")).toBeNull();
  });

  it("says so when nothing matched", async () => {
    chat({ read_ruvek_memory: async () => memoryResult({ records: [], omittedMemoryIds: [] }) });
    const container = await renderArea("Ruvek");
    await type(element(container, "#ruvek-memory-query"), "boats");
    await click(button(container, "Read memory"));
    expect(text(container, "#ruvek-memory-none")).toBe("Nothing in memory matched.");
    expect(container.querySelector("#ruvek-memory-omitted")).toBeNull();
  });
});

describe("Ruvek chat view logic", () => {
  it("takes a new conversation's title from the first line of its first message", () => {
    const cases: ReadonlyArray<[string, string | undefined]> = [
      ["Plan a trip", "Plan a trip"],
      ["\n  Plan a trip  \nto Lisbon", "Plan a trip"],
      ["   \n\t", undefined],
      ["x".repeat(60), "x".repeat(60)],
      ["y".repeat(61), `${"y".repeat(59)}…`],
      [`${"é".repeat(59)}🙂🙂`, `${"é".repeat(59)}…`],
    ];
    for (const [message, title] of cases) expect(titleFromMessage(message), JSON.stringify(message)).toBe(title);
  });

  it("sends on Enter, adds a line on Shift+Enter, stops on Escape and leaves an input method alone", () => {
    const cases: ReadonlyArray<[{ key: string; shiftKey: boolean; isComposing: boolean }, "send" | "stop" | null]> = [
      [{ key: "Enter", shiftKey: false, isComposing: false }, "send"],
      [{ key: "Enter", shiftKey: true, isComposing: false }, null],
      [{ key: "Enter", shiftKey: false, isComposing: true }, null],
      [{ key: "Escape", shiftKey: false, isComposing: false }, "stop"],
      [{ key: "a", shiftKey: false, isComposing: false }, null],
    ];
    for (const [key, action] of cases) expect(composerKeyAction(key), JSON.stringify(key)).toBe(action);
  });

  it("sums up a tool result in one line and a run's outcome in plain words", () => {
    expect(toolResultSummary('{"path":"/w/notes.txt","bytes":11,"created":true,"hash":"abc"}')).toBe(
      "path: /w/notes.txt, bytes: 11, created: true",
    );
    expect(toolResultSummary("plain\n text")).toBe("plain text");
    // Regression: an MCP answer read "isError: false, ok: true, serverId: files", not what was read.
    const mcp = '{"isError":false,"ok":true,"serverId":"files","content":[{"type":"text","text":"Shopping: eggs, milk"}]}';
    expect(toolResultText(mcp)).toBe("Shopping: eggs, milk");
    expect(toolResultText('{"ok":true,"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}}')).toBe("a\nb");
    expect(toolResultSummary('{"isError":false,"ok":true,"serverId":"files","bytes":3}')).toBe("bytes: 3");
    expect(plainPreview(mcp)).toBe("Shopping: eggs, milk");
    expect(plainPreview('{"isError":false}')).toBe("{\"isError\":false}");
    expect(toolResultSummary("z".repeat(200))).toBe(`${"z".repeat(99)}…`);
    expect(runOutcomeLine(run({ status: "cancelled" }), false)).toBe("Stopped.");
    expect(runOutcomeLine(run({ status: "requires_action" }), true)).toBeNull();
    expect(runOutcomeLine(run({ status: "failed", errorMessage: "Provider returned no assistant content" }), false)).toBe(
      "Provider returned no assistant content",
    );
    expect(runOutcomeLine(run({ status: "completed" }), false)).toBeNull();
    const now = new Date("2026-03-04T15:00:00Z");
    expect(activityTime(null, now)).toBe("");
    expect(activityTime("not a time", now)).toBe("not a time");
    expect(activityTime("2026-03-04T14:05:00Z", now)).toMatch(/\d/);
  });
});

describe("Ruvek tool calls and previews", () => {
  const arguments_ = { path: "/w/notes.txt", content: "Buy bread.\n" };
  const withTools = conversation({
    messages: [
      message({ messageId: "m1", content: "Save a note" }),
      // The reply that only asked for the tool has no text of its own.
      message({ messageId: "m2", runId: "run-1", role: "assistant", content: "", metadata: { providerToolCalls: [] } }),
      message({
        messageId: "m3",
        runId: "run-1",
        role: "tool",
        content: '{"path":"/w/notes.txt","bytes":11,"text":"Wrote 11 bytes to notes.txt"}',
        metadata: { providerToolCallId: "call_note" },
      }),
      message({ messageId: "m4", runId: "run-1", role: "assistant", content: "The note is saved." }),
    ],
    runs: [run({ runId: "run-1", requesterMessageId: "m1", status: "completed" })],
    toolCalls: [
      { toolCallId: "tc-1", runId: "run-1", providerCallId: "call_note", toolId: "fs.write", iteration: 1, arguments: arguments_, status: "completed", output: null, errorMessage: null, requestedAt: "2026-03-04T14:00:00Z", completedAt: null },
      { toolCallId: "tc-2", runId: "run-1", providerCallId: "call_shell", toolId: "shell.exec", iteration: 1, arguments: { command: "rm -rf /" }, status: "failed", output: null, errorMessage: "Tool is denied by policy", requestedAt: "2026-03-04T14:00:00Z", completedAt: null },
    ],
  });

  it("shows each call as a card with its name, its arguments and its result, the JSON under Details, and no empty Ruvek message", async () => {
    chat({ read_ruvek_conversation: async () => withTools });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(texts(container, ".ruvek-message-role")).toEqual(["You", "Ruvek"]);
    expect(texts(container, ".ruvek-tool-card .ruvek-tool-name")).toEqual(["fs.write", "shell.exec"]);
    const card = element(container, '.ruvek-tool-card[data-tool-call-id="tc-1"]');
    expect(text(card, ".ruvek-tool-args")).toBe("path: /w/notes.txt, content: Buy bread.");
    expect(text(card, ".ruvek-tool-result")).toBe("Wrote 11 bytes to notes.txt");
    expect(texts(card, "details .ruvek-tool-raw")).toEqual([
      JSON.stringify(arguments_, null, 2),
      JSON.stringify({ path: "/w/notes.txt", bytes: 11, text: "Wrote 11 bytes to notes.txt" }, null, 2),
    ]);
    // A call no tool message answered still shows, with its error.
    const denied = element(container, '.ruvek-tool-card[data-tool-call-id="tc-2"]');
    expect(text(denied, ".ruvek-tool-status")).toBe("failed");
    expect(text(denied, ".ruvek-tool-error")).toBe("Tool is denied by policy");
  });

  // Regression: a call staged for approval said its sentence twice, the
  // second time in red as an error.
  it("says a staged call's reason once", async () => {
    const staged = "Ruvek wants to write /w/notes.txt; approve or reject it.";
    const withStaged = {
      ...withTools,
      toolCalls: [
        ...withTools.toolCalls,
        { toolCallId: "tc-3", runId: "run-1", providerCallId: "call_stage", toolId: "fs.write", iteration: 2, arguments: arguments_, status: "blocked",
          output: { ok: false, code: "tool_approval_required", requiresApproval: true, message: staged }, errorMessage: staged,
          requestedAt: "2026-03-04T14:00:00Z", completedAt: null },
      ],
    };
    chat({ read_ruvek_conversation: async () => withStaged });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    const card = element(container, '.ruvek-tool-card[data-tool-call-id="tc-3"]');
    expect(text(card, ".ruvek-tool-status")).toBe("waiting for a decision");
    expect(card.querySelector(".ruvek-tool-error")).toBeNull();
    const shown = [...card.querySelectorAll("p")].map((p) => p.textContent ?? "").join("\n");
    expect(shown.split(staged).length - 1).toBe(1);
  });

  it("shows a live call and its result as one card", async () => {
    const working = conversation({
      messages: [message({ messageId: "m1", content: "Save a note", status: "submitted" })],
      runs: [run({ runId: "run-live", requesterMessageId: "m1", status: "running" })],
    });
    chat({ read_ruvek_conversation: async () => working });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await emitEvent(RUVEK_RUN_EVENT, { type: "tool_call", runId: "run-live", name: "fs.write", argsPreview: '{"path":"/w/n","content":"[redacted]"}' });
    await emitEvent(RUVEK_RUN_EVENT, { type: "tool_result", runId: "run-live", receiptPreview: '{"bytes":11}' });
    expect(texts(container, ".ruvek-run-live .ruvek-tool-name")).toEqual(["fs.write"]);
    expect(text(container, ".ruvek-run-live .ruvek-tool-args")).toBe("path: /w/n, content: [redacted]");
    expect(text(container, ".ruvek-run-live .ruvek-tool-result")).toBe("bytes: 11");
  });

  it("previews the last message as one line of plain text, cut with an ellipsis", async () => {
    const preview = "## Plan\n\n| step | when |\n|---|---|\n| **pack** | Monday |\n\n" + "word ".repeat(40);
    chat({ read_ruvek_runtime_snapshot: async () => snapshot({ conversations: [summary({ lastMessagePreview: preview })] }) });
    const container = await renderArea("Ruvek");
    const shown = text(container, ".ruvek-preview")!;
    expect(shown.startsWith("Plan step when pack Monday word word")).toBe(true);
    expect(shown).not.toMatch(/[#|*\n]/);
    expect([...shown]).toHaveLength(80);
    expect(shown.endsWith("…")).toBe(true);
  });
});

describe("Ruvek run problems in plain words", () => {
  const unreachable = "OpenAI request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";

  it("says the provider could not be reached, offers Retry and keeps the core's sentence under Details", async () => {
    chat({
      read_ruvek_conversation: async () =>
        conversation({
          messages: [message({ messageId: "m1" })],
          runs: [run({ runId: "run-failed", requesterMessageId: "m1", status: "failed", errorCode: "provider_error", errorMessage: unreachable })],
        }),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    const card = element(container, '[data-run-id="run-failed"]');
    expect(text(card, ".ruvek-run-problem")).toBe(
      "TALIX OS could not connect to OpenAI. Check your network connection, or the service address if you set one, then try again.",
    );
    expect(element(card, ".ruvek-run-retry").textContent).toBe("Retry");
    expect(text(card, ".ruvek-run-details .ruvek-run-error")).toBe(`provider_error: ${unreachable}`);
  });

  it("drops Sent. when the next run starts", async () => {
    chat({ read_ruvek_conversation: async () => conversation(), execute_ruvek_turn: async () => outcome({ run: run({ runId: "run-sent", status: "queued" }) }) });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await type(element(container, "#ruvek-composer"), "And then?");
    await click(button(container, "Send"));
    expect(text(container, "#ruvek-send-done")).toBe("Sent.");
    await emitEvent(RUVEK_RUN_EVENT, { type: "run_started", runId: "run-sent" });
    expect(text(container, "#ruvek-send-done")).toBe("Sent.");
    await emitEvent(RUVEK_RUN_EVENT, { type: "run_started", runId: "run-other" });
    expect(container.querySelector("#ruvek-send-done")).toBeNull();
  });
});

describe("Ruvek run problems with their next step", () => {
  it.each([
    ["memory authorization denied: Corvantis session expired", ".ruvek-run-sign-in", "Sign in again"],
    ["OpenAI rejected the credential (HTTP 401): bad key. Check the API key or sign in again.", ".ruvek-open-setup", "Open provider setup"],
  ])("a run failed with %s offers one next step", async (sentence, css, label) => {
    chat({
      read_ruvek_conversation: async () =>
        conversation({
          messages: [message({ messageId: "m1" })],
          runs: [run({ runId: "run-failed", requesterMessageId: "m1", status: "failed", errorCode: "provider_error", errorMessage: sentence })],
        }),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(texts(container, '[data-run-id="run-failed"] .ruvek-run-problem button')).toEqual([label]);
    expect(element(container, `[data-run-id="run-failed"] ${css}`)).toBeTruthy();
    expect(text(container, '[data-run-id="run-failed"] .ruvek-run-error')).toBe(`provider_error: ${sentence}`);
  });
});

describe("a turn stopped by a Key vault key", () => {
  it.each([
    ["missing", { missingKey: "Work key" }, "Add it again in Key vault"],
    ["not verified", { unverifiedKey: "Claimed" }, "Verify it in Key vault"],
    ["refused by the provider", { refusedKey: "Work key" }, "Replace it in Key vault"],
  ])("a key %s sends the user to Key vault, not to the setup's check", async (_name, key, label) => {
    chat({
      read_ruvek_runtime_snapshot: async () =>
        snapshot({
          provider: { configured: false, provider: "", method: "", status: "needs_setup", assistantAvailable: false, model: "gpt-test", ...key },
        }),
      read_ruvek_conversation: async () =>
        conversation({
          messages: [message({ messageId: "m1" })],
          runs: [run({ runId: "run-failed", requesterMessageId: "m1", status: "failed", errorCode: "provider_not_verified", errorMessage: "not verified" })],
        }),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(texts(container, '[data-run-id="run-failed"] .ruvek-run-problem button')).toEqual([label]);
    expect(container.querySelector(".ruvek-verify-now")).toBeNull();
  });
});

describe("Ruvek conversation pages", () => {
  // Six turns, each with a failed run (so it is drawn); the stand-in core
  // answers two turns for each page asked, the newest or, with `before`,
  // those just before that message.
  const turnsOf = (count: number) =>
    Array.from({ length: count }, (_, i) => [
      message({ messageId: `u${i}`, role: "user", content: `Question ${i}` }),
      message({ messageId: `a${i}`, role: "assistant", content: `Answer ${i}` }),
    ]).flat();
  let all = turnsOf(6);
  beforeEach(() => {
    all = turnsOf(6);
  });
  const paged = async (args: Record<string, unknown>) => {
    const turns = args.turns as number;
    const before = args.before as string | undefined;
    const end = before === undefined ? all.length : all.findIndex((m) => m.messageId === before);
    if (end < 0) throw new Error("This Ruvek conversation has no such message to read before; open the conversation again");
    const start = Math.max(0, end - 4 * Math.ceil(turns / CONVERSATION_PAGE_TURNS));
    const shown = all.slice(start, end);
    return {
      ...conversation({
        messages: shown,
        runs: shown
          .filter((m) => m.role === "user")
          .map((m) => run({ runId: `run-${m.messageId}`, requesterMessageId: m.messageId, status: "failed", errorCode: "provider_error", errorMessage: "No answer." })),
      }),
      olderMessages: start,
    };
  };

  it("reads the newest turns, then one page before the oldest shown on request, keeping what the user typed", async () => {
    const invoke = chat({ read_ruvek_conversation: paged });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(callsOf(invoke, "read_ruvek_conversation")).toEqual([{ conversationId: "conv-1", turns: CONVERSATION_PAGE_TURNS }]);
    expect(texts(container, ".ruvek-message-content")).toEqual(["Question 4", "Answer 4", "Question 5", "Answer 5"]);
    await type(element(container, "#ruvek-composer"), "Half a thought");
    await click(button(container, "Show earlier messages (8)"));
    // One page, before the oldest message shown: nothing shown is read again.
    expect(callsOf(invoke, "read_ruvek_conversation").slice(1)).toEqual([
      { conversationId: "conv-1", turns: CONVERSATION_PAGE_TURNS, before: "u4" },
    ]);
    expect(texts(container, ".ruvek-message-content")).toEqual(["Question 2", "Answer 2", "Question 3", "Answer 3", "Question 4", "Answer 4", "Question 5", "Answer 5"]);
    await click(button(container, "Show earlier messages (4)"));
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toEqual({ conversationId: "conv-1", turns: CONVERSATION_PAGE_TURNS, before: "u2" });
    expect(texts(container, ".ruvek-message-content")).toEqual(all.map((m) => m.content));
    expect(container.querySelectorAll("[data-run-id]")).toHaveLength(6);
    expect(container.querySelector("#ruvek-earlier")).toBeNull();
    expect(element<HTMLTextAreaElement>(container, "#ruvek-composer").value).toBe("Half a thought");
    // A new turn and a run's end: the conversation is read again with every
    // turn shown, which joins without a message twice or one left out.
    all = [...all, ...turnsOf(7).slice(12)];
    await emitEvent(RUVEK_RUN_EVENT, { type: "run_finished", runId: "run-1", outcome: "completed" });
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toEqual({ conversationId: "conv-1", turns: CONVERSATION_PAGE_TURNS });
    expect(texts(container, ".ruvek-message-content")).toEqual(all.map((m) => m.content));
    expect(container.querySelectorAll("[data-run-id]")).toHaveLength(7);
  });

  it("says why an earlier page could not be read and keeps what is shown", async () => {
    const invoke = chat({
      read_ruvek_conversation: async (args: Record<string, unknown>) => {
        if (args.before !== undefined) throw new Error("This Ruvek conversation has no such message to read before; open the conversation again");
        return paged(args);
      },
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    await click(button(container, "Show earlier messages (8)"));
    expect(text(container, "#ruvek-earlier-error")).toBe("This Ruvek conversation has no such message to read before; open the conversation again");
    expect(texts(container, ".ruvek-message-content")).toEqual(["Question 4", "Answer 4", "Question 5", "Answer 5"]);
    expect(callsOf(invoke, "read_ruvek_conversation")).toHaveLength(2);
  });

  it("reads earlier turns when the user scrolls up to the top, and starts again from a page in another conversation", async () => {
    const invoke = chat({
      read_ruvek_runtime_snapshot: async () =>
        snapshot({ conversations: [summary(), summary({ conversationId: "conv-2", title: "Other plans" })] }),
      read_ruvek_conversation: paged,
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    const box = element<HTMLDivElement>(container, ".ruvek-chat-scroll");
    Object.defineProperty(box, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(box, "clientHeight", { configurable: true, value: 300 });
    box.scrollTop = 0;
    await act(async () => {
      box.dispatchEvent(new Event("scroll"));
    });
    await settle();
    expect(callsOf(invoke, "read_ruvek_conversation").slice(1)).toEqual([{ conversationId: "conv-1", turns: CONVERSATION_PAGE_TURNS, before: "u4" }]);
    expect(texts(container, ".ruvek-message-content")[0]).toBe("Question 2");
    await click(button(container, "Other plans"));
    expect(callsOf(invoke, "read_ruvek_conversation").at(-1)).toEqual({ conversationId: "conv-2", turns: CONVERSATION_PAGE_TURNS });
  });
});

// Regression: a Key vault key gone from the keyring stopped every turn with
// the setup's "Verify now", and after Disconnect "Verify now" checked the
// disconnected setup while the fix was verifying the vault key.
describe("a Key vault key that stops chat", () => {
  const provider = (over: Partial<RuvekProviderState>): RuvekProviderState => ({
    configured: false,
    provider: "",
    method: "",
    status: "needs_setup",
    assistantAvailable: false,
    model: "gpt-test",
    keySource: null,
    keyLabel: null,
    missingKey: null,
    unverifiedKey: null,
    refusedKey: null,
    ...over,
  });
  const stopped = run({ status: "failed", errorCode: "provider_not_verified", errorMessage: "not verified" });
  const unreadable = run({ status: "failed", errorCode: "provider_credential_unavailable", errorMessage: "Unable to load" });
  it.each([
    ["a missing key", stopped, provider({ missingKey: "Work key" }), { kind: "vault", action: "Add it again in Key vault" }],
    ["a missing key, read failed", unreadable, provider({ missingKey: "Work key" }), { kind: "vault", action: "Add it again in Key vault" }],
    ["a key waiting for its check", stopped, provider({ unverifiedKey: "Claimed" }), { kind: "vault", action: "Verify it in Key vault" }],
    ["a key the provider refused", stopped, provider({ refusedKey: "Work key" }), { kind: "vault", action: "Replace it in Key vault" }],
    ["the setup's key not checked", stopped, provider({ configured: true, provider: "openai", method: "api_key", status: "saved" }), { kind: "verify" }],
    ["no provider", stopped, provider({}), { kind: "setup" }],
    ["a provider that answers", stopped, provider({ configured: true, provider: "openai", method: "api_key", status: "verified", assistantAvailable: true }), null],
  ])("%s: the next step is where today's state is fixed", (_name, failed, state, fix) => {
    expect(stoppedByKey(failed)).toBe(true);
    expect(keyFix(state)).toEqual(fix);
  });
  // Regression: the sentence was built from the provider as it stood when
  // the conversation was read, so a run refused before any provider existed
  // later read as a key saved and not verified, and one refused for an old
  // key named the key added since.
  it.each([
    ["refused with no provider at all", run({ ...stopped, provider: null }), NO_PROVIDER_LINE],
    ["refused with the setup's key unchecked", stopped, NOT_VERIFIED_LINE],
    ["refused because the key could not be read", unreadable, "Unable to load"],
    [
      "refused by the provider",
      run({ status: "failed", errorCode: "provider_error", errorMessage: "OpenAI rejected the credential (HTTP 401): bad key." }),
      "OpenAI did not accept this API key. Check the key, enter it again and save.",
    ],
  ])("a run %s keeps the words of its own cause", (_name, failed, line) => {
    expect(runOutcomeLine(failed, false)).toBe(line);
  });
  it("a run refused before any provider existed says so under today's unverified vault key, and offers the vault's step", async () => {
    chat({
      read_ruvek_runtime_snapshot: async () => snapshot({ provider: provider({ unverifiedKey: "Claimed" }) }),
      read_ruvek_conversation: async () =>
        conversation({
          messages: [message({ messageId: "m1" })],
          runs: [run({ ...stopped, runId: "run-old", requesterMessageId: "m1", provider: null })],
        }),
    });
    const container = await renderArea("Ruvek");
    await openTrip(container);
    expect(text(container, '[data-run-id="run-old"] .ruvek-run-problem')).toBe(`${NO_PROVIDER_LINE} Verify it in Key vault`);
    expect(container.querySelector(".ruvek-verify-now")).toBeNull();
  });
  it("says which key serves chat while one is missing", () => {
    expect(missingKeyNotice(provider({ keySource: "setup", missingKey: "Work key" }))).toBe(
      "The key “Work key” in Key vault is missing from this computer, so chat uses the key saved in provider setup. Delete that entry in Key vault and add the key again.",
    );
    expect(missingKeyNotice(provider({ keySource: "vault", keyLabel: "Spare", missingKey: "Work key" }))).toContain("so chat uses the key “Spare”.");
    expect(missingKeyNotice(provider({ missingKey: "Work key" }))).toBeNull();
    expect(missingKeyNotice(provider({ keySource: "setup" }))).toBeNull();
  });
});
