// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { button, callsOf, click, deferred, element, emitEvent, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { MESSAGES_UPDATED_EVENT } from "../bridge/phoneMessages";
import { phoneLinkBridge, summary as linkSummary } from "../testing/phoneLink";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";
import { MESSAGES_POLL_MS, MESSAGES_SETTLING_POLL_MS, NO_SELECTION_DETAIL, NO_SELECTION_PLAIN } from "./PhoneMessages";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
});

afterEach(() => {
  unmount();
  vi.useRealTimers();
});

const PIXEL = "data:image/png;base64,iVBORw0KGgo=";

function outbox(eventId: string, messageId: string, status: string, executionState: string | null = null) {
  return {
    receiptId: `receipt.outbox.${eventId}`,
    idempotencyKey: "k",
    requestFingerprint: "f",
    status,
    attemptCount: 0,
    lastError: null,
    dispatchDependency: "Waiting for an authenticated Ondova pull and matching signed acknowledgement",
    executionState,
    executionDetail: executionState === "blocked" ? "Open this conversation in Ondova to connect its runtime, then retry execution." : null,
    event: { eventId, entityId: messageId, payload: { data: { conversationId: "conversation.phone" } } },
    createdAt: "2026-03-01T12:00:00Z",
    updatedAt: "2026-03-01T12:00:00Z",
    syncReceiptId: null,
  };
}

function summary(changes: Record<string, unknown> = {}) {
  return {
    conversationId: "conversation.phone",
    entityId: "conversation.phone",
    status: "open",
    participantIds: [],
    metadata: { title: "Trip plans", agentId: "agent.phone" },
    streamId: "stream.phone",
    lastMessageId: "message.phone.1",
    lastMessageText: "See you <b>soon</b>",
    lastMessageAt: "2026-03-01T11:59:00Z",
    unreadCount: 3,
    updatedAt: "2026-03-01T11:59:00Z",
    ...changes,
  };
}

function message(messageId: string, textValue: string | null, fromDesktop: boolean, format = "markdown") {
  return {
    messageId,
    conversationId: "conversation.phone",
    requestId: null,
    replyToMessageId: null,
    senderAgentId: null,
    senderDeviceId: null,
    role: "user",
    text: textValue,
    format,
    attachmentIds: [],
    status: null,
    streamSequence: 1,
    occurredAt: "2026-03-01T11:59:00Z",
    metadata: {},
    revision: 1,
    provenance: { product: fromDesktop ? "talix" : "ondova" },
  };
}

function conversation(items: unknown[], messages: unknown[]) {
  return {
    summary: summary(),
    messages,
    richBlocks: [],
    toolCards: [{ cardId: "card.tool", messageId: "message.phone.1", toolName: "search", toolState: "done" }],
    activeThinkingCards: [],
    receipts: [{ receiptId: "receipt.tool", status: "done", summary: "Searched once" }],
    attachments: [{ attachmentId: "attachment.a", parentId: "message.phone.1", fileName: "ticket.pdf", title: null }],
    outbox: items,
  };
}

function bridge(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  return phoneLinkBridge({
    bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
    read_ondova_messages_snapshot: async () => ({
      contactsAgents: [
        {
          agentId: "agent.phone",
          contactId: null,
          displayName: "Phone agent",
          entityId: "agent.entry",
          kind: "agent",
          profile: { avatarRef: "avatar.0123456789ab" },
          runtimeId: null,
          updatedAt: "2026-03-01T11:00:00Z",
        },
      ],
      conversations: [summary()],
      outbox: [],
      warning: { code: "continuity_snapshot_degraded", degradedRowCount: 2, message: "2 protected continuity row(s) could not be revealed and were omitted or shown with limited identity." },
      updatedAt: "2026-03-01T12:00:00Z",
    }),
    read_continuity_avatar_asset: async ({ reference }) => (reference === "avatar.0123456789ab" ? PIXEL : null),
    ...answers,
  });
}

describe("phone messages", () => {
  it("lists conversations with agent, avatar, newest message, unread count and the degraded warning", async () => {
    bridge();
    const container = await renderArea("Phone link");
    await settle();
    expect(text(container, ".messages-title")).toBe("Trip plans");
    expect(text(container, ".messages-agent")).toBe("Phone agent");
    expect(text(container, ".messages-last")).toBe("See you <b>soon</b>");
    expect(text(container, ".messages-unread")).toBe("3");
    expect(element<HTMLImageElement>(container, "img.messages-avatar").src).toBe(PIXEL);
    expect(text(container, "#messages-warning")).toContain("2 protected continuity row(s)");
  });

  it("reads every avatar again when the core reports updated messages, since the picture can come after its reference", async () => {
    let stored: string | null = null;
    const invoke = bridge({ read_continuity_avatar_asset: async () => stored });
    const container = await renderArea("Phone link");
    await settle();
    expect(container.querySelector("img.messages-avatar")).toBe(null);
    const snapshotsBefore = callsOf(invoke, "read_ondova_messages_snapshot").length;

    stored = PIXEL;
    await emitEvent(MESSAGES_UPDATED_EVENT, { reason: "continuity-avatar-asset" });
    expect(element<HTMLImageElement>(container, "img.messages-avatar").src).toBe(PIXEL);
    expect(callsOf(invoke, "read_ondova_messages_snapshot").length).toBeGreaterThan(snapshotsBefore);
  });

  it("opens a conversation with its cards, receipts and attachments, Markdown without raw HTML, and each own message's state", async () => {
    const invoke = bridge({
      read_ondova_messages_conversation: async () =>
        conversation(
          [outbox("event.own.1", "message.own.1", "queued", "blocked"), outbox("event.own.2", "message.own.2", "delivered")],
          [
            message("message.phone.1", "**Bold** <img src=x onerror=alert(1)>", false),
            message("message.own.1", "First reply", true),
            message("message.own.2", "<script>x</script>", true, "plain"),
          ],
        ),
      retry_ondova_messages_outbox: async () => outbox("event.own.1", "message.own.1", "queued"),
      retry_ondova_message_execution: async () => null,
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    const phoneText = element(container, ".messages-message .messages-text");
    expect(phoneText.querySelector("strong")?.textContent).toBe("Bold");
    expect(phoneText.querySelector("img")).toBe(null);
    expect(container.querySelector("script")).toBe(null);
    expect(texts(container, ".messages-card")).toEqual(["search · done"]);
    expect(texts(container, ".messages-attachment")).toEqual(["ticket.pdf"]);
    expect(texts(container, ".messages-receipts li")).toEqual(["done: Searched once"]);
    expect(texts(container, ".messages-delivery")).toEqual(["Queued for phone", "Delivered"]);
    expect(text(container, ".messages-execution")).toContain("blocked — Open this conversation in Ondova");
    await click(button(container, "Retry delivery"));
    expect(callsOf(invoke, "retry_ondova_messages_outbox")).toEqual([{ eventId: "event.own.1" }]);
    await click(button(container, "Retry execution"));
    expect(callsOf(invoke, "retry_ondova_message_execution")).toEqual([{ eventId: "event.own.1" }]);
  });

  // Regression: with no phone paired every desk message read "Queued for
  // phone" and offered Retry delivery, which had nobody to deliver to.
  it("says No phone paired, without Retry delivery, while the link has no phone", async () => {
    bridge({
      read_ondova_sync_state_summary: async () => linkSummary({ pairingStatus: "ready_to_pair" }),
      read_ondova_messages_conversation: async () =>
        conversation([outbox("event.own.1", "message.own.1", "queued")], [message("message.own.1", "First reply", true)]),
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    expect(texts(container, ".messages-delivery")).toEqual(["No phone paired"]);
    expect(Array.from(container.querySelectorAll("button")).some((b) => b.textContent === "Retry delivery")).toBe(false);
  });

  it("sends with one key per message, busy while sending, keeps the key on a failed retry and shows the sentence as sent", async () => {
    const answer = deferred<unknown>();
    let attempts = 0;
    const invoke = bridge({
      read_ondova_messages_conversation: async () => conversation([], [message("message.phone.1", "Hi", false)]),
      queue_ondova_messages_outbound: async () => {
        attempts += 1;
        if (attempts === 1) throw new Error("Outbound message text must contain between 1 and 131072 bytes.");
        return answer.promise;
      },
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    await type(element<HTMLTextAreaElement>(container, "#messages-draft"), "Hello phone");
    await click(button(container, "Send"));
    expect(text(container, "#messages-send-error")).toBe("Outbound message text must contain between 1 and 131072 bytes.");
    await click(button(container, "Send"));
    expect(text(container, "#messages-send")).toBe("Sending…");
    const calls = callsOf(invoke, "queue_ondova_messages_outbound") as Array<{ input: Record<string, string> }>;
    expect(calls).toHaveLength(2);
    expect(calls[0]!.input.idempotencyKey).toMatch(/^[0-9a-f-]{36}$/);
    expect(calls[1]!.input.idempotencyKey).toBe(calls[0]!.input.idempotencyKey);
    expect(calls[0]!.input).toMatchObject({ conversationId: "conversation.phone", streamId: "stream.phone", text: "Hello phone" });
    answer.resolve(outbox("event.own.3", "message.own.3", "queued"));
    await settle();
    expect(text(container, "#messages-send")).toBe("Send");
    await type(element<HTMLTextAreaElement>(container, "#messages-draft"), "Next");
    await click(button(container, "Send"));
    const next = callsOf(invoke, "queue_ondova_messages_outbound") as Array<{ input: Record<string, string> }>;
    expect(next[2]!.input.idempotencyKey).not.toBe(calls[0]!.input.idempotencyKey);
  });

  it("keeps the open conversation, the typed reply and its sentence when a later read fails, with that failure beside it", async () => {
    let failing = false;
    bridge({
      read_ondova_messages_conversation: async () => {
        if (failing) throw new Error("Secure storage did not answer.");
        return conversation([], [message("message.phone.1", "Hi", false)]);
      },
      queue_ondova_messages_outbound: async () => {
        throw new Error("Outbound message text must contain between 1 and 131072 bytes.");
      },
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    await type(element<HTMLTextAreaElement>(container, "#messages-draft"), "Still typing");
    await click(button(container, "Send"));
    failing = true;
    await act(async () => {
      vi.advanceTimersByTime(MESSAGES_POLL_MS);
    });
    await settle();
    expect(element<HTMLTextAreaElement>(container, "#messages-draft").value).toBe("Still typing");
    expect(text(container, "#messages-send-error")).toBe("Outbound message text must contain between 1 and 131072 bytes.");
    expect(text(container, "#messages-conversation-error")).toBe("Secure storage did not answer.");
    failing = false;
    await act(async () => {
      vi.advanceTimersByTime(MESSAGES_POLL_MS);
    });
    await settle();
    expect(container.querySelector("#messages-conversation-error")).toBe(null);
    expect(element<HTMLTextAreaElement>(container, "#messages-draft").value).toBe("Still typing");
  });

  it("starts a conversation with the chosen agent and optional title for the signed-in account, and reads again every 5 s", async () => {
    const invoke = bridge({
      create_ondova_messages_conversation: async () => conversation([], []),
      read_ondova_messages_conversation: async () => conversation([], []),
    });
    const container = await renderArea("Phone link");
    await settle();
    const agents = Array.from(element<HTMLSelectElement>(container, "#messages-new-agent").options).map((o) => o.value);
    expect(agents).toEqual(["velmarr", "ruvek", "agent.phone"]);
    await type(element<HTMLInputElement>(container, "#messages-new-title"), "Plans");
    await click(button(container, "New conversation"));
    const created = callsOf(invoke, "create_ondova_messages_conversation");
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({ agentId: "velmarr", title: "Plans", expectedAccountRef: "account.7" });
    await settle();
    const before = callsOf(invoke, "read_ondova_messages_snapshot").length;
    await act(async () => {
      vi.advanceTimersByTime(MESSAGES_POLL_MS);
    });
    await settle();
    expect(callsOf(invoke, "read_ondova_messages_snapshot").length).toBe(before + 1);
    expect(callsOf(invoke, "read_ondova_messages_conversation").length).toBeGreaterThan(0);
  });

  it("shows a Velmarr dispatch's sentence with a way to Velmarr when it asks, and Velmarr's reply by name", async () => {
    const openVelmarr = "Open Velmarr to connect the selected model and retry execution.";
    const velmarrReply = { ...message("message.reply", "Here is the plan.", true), senderAgentId: "velmarr", role: "assistant" };
    bridge({
      read_ondova_messages_conversation: async () =>
        conversation(
          [
            { ...outbox("event.own.1", "message.own.1", "delivered", "blocked"), executionDetail: openVelmarr },
            outbox("event.own.2", "message.own.2", "delivered", "blocked"),
          ],
          [message("message.own.1", "Plan my day", true), message("message.own.2", "And tomorrow", true), velmarrReply],
        ),
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    expect(texts(container, ".messages-execution")).toEqual([
      `blocked — ${openVelmarr}`,
      "blocked — Open this conversation in Ondova to connect its runtime, then retry execution.",
    ]);
    expect(texts(container, ".messages-sender")).toEqual(["You", "You", "Velmarr"]);
    // Only the sentence that names Velmarr offers the way there.
    expect(container.querySelectorAll(".messages-open-velmarr")).toHaveLength(1);
    await click(button(container, "Open Velmarr"));
    await settle();
    expect(text(container, "#area-title")).toBe("Velmarr");
  });

  // Regression: a message with no route said "Choose a runtime and model in
  // Velmarr", a control Velmarr has no such name for, beside three buttons.
  it("names the control that chooses who answers when no route is chosen, and opens Velmarr at it", async () => {
    bridge({
      read_ondova_messages_conversation: async () =>
        conversation(
          [{ ...outbox("event.own.1", "message.own.1", "delivered", "blocked"), executionDetail: NO_SELECTION_DETAIL }],
          [message("message.own.1", "Plan my day", true)],
        ),
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    expect(texts(container, ".messages-execution")).toEqual([`blocked — ${NO_SELECTION_PLAIN}`]);
    expect(NO_SELECTION_PLAIN).toContain("Answer phone messages with this model");
    expect(container.querySelectorAll(".messages-open-velmarr")).toHaveLength(0);
    expect(container.querySelectorAll(".messages-own-state button").length).toBe(2);
    await click(button(container, "Choose a model"));
    await settle();
    expect(text(container, "#area-title")).toBe("Velmarr");
    // The chat that chooses is folded with the rest of the area: it is opened.
    await vi.waitFor(() => expect(element<HTMLDetailsElement>(container, "#velmarr-native-chat-fold").open).toBe(true));
    expect(element<HTMLDetailsElement>(container, "#velmarr-runtimes-fold").open).toBe(false);
    expect(document.activeElement?.id).toBe("velmarr-native-route");
  });

  it("reads again every second while a dispatch is not final, and every 5 s once all are", async () => {
    let state = "accepted";
    const invoke = bridge({
      read_ondova_messages_conversation: async () =>
        conversation(
          [{ ...outbox("event.own.1", "message.own.1", "delivered", state), executionDetail: "Velmarr is contacting the selected provider." }],
          [message("message.own.1", "Plan my day", true)],
        ),
    });
    const container = await renderArea("Phone link");
    await settle();
    await click(element(container, ".messages-open"));
    await settle();
    const tick = async () => {
      const before = callsOf(invoke, "read_ondova_messages_conversation").length;
      await act(async () => {
        vi.advanceTimersByTime(MESSAGES_SETTLING_POLL_MS);
      });
      await settle();
      return callsOf(invoke, "read_ondova_messages_conversation").length - before;
    };
    expect(await tick()).toBe(1);
    state = "completed";
    expect(await tick()).toBe(1);  // the read that finds it final
    expect(await tick()).toBe(0);
    expect(text(container, ".messages-execution")).toBe("completed — Velmarr is contacting the selected provider.");
  });
});
