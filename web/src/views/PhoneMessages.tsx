import { useCallback, useEffect, useRef, useState } from "react";
import {
  createMessagesConversation,
  queueOutboundMessage,
  MESSAGES_UPDATED_EVENT,
  readAvatar,
  readMessagesConversation,
  readMessagesSnapshot,
  retryMessageExecution,
  retryOutboxItem,
  type Conversation,
  type MessageRecord,
  type MessagesSnapshot,
  type OutboxItem,
} from "../bridge/phoneMessages";
import { errorSentence, listen } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { openFoldAround } from "./Fold";
import { useGo } from "./navigation";
import { MarkdownText } from "./ruvek/markdown";
import { localTime } from "./words";

// While the Messages view is open the list and the open conversation are
// read again this often, so the phone's pushes and acknowledgements show.
export const MESSAGES_POLL_MS = 5000;
// While a message this desktop sent has a dispatch that is not final
// (Velmarr or the phone is still at work on it), sooner, so its state and
// Velmarr's reply show as they come.
export const MESSAGES_SETTLING_POLL_MS = 1000;

const UNSETTLED_STATES: ReadonlySet<string> = new Set(["pending", "assigned", "accepted"]);

function unsettled(items: readonly OutboxItem[]): boolean {
  return items.some((item) => item.executionState !== null && UNSETTLED_STATES.has(item.executionState));
}

// A dispatch sentence that sends the user to Velmarr ("Open Velmarr to…",
// "Choose a runtime and model in Velmarr…", "Check Velmarr for…").
function asksForVelmarr(detail: string | null): boolean {
  return detail !== null && /\b(Open|Check) Velmarr\b|\bin Velmarr\b/.test(detail);
}

// The core's sentence for a message with no route to run on; the plain words
// name the control that gives it one.
export const NO_SELECTION_DETAIL = "Choose a runtime and model in Velmarr, then retry this agent request.";
export const NO_SELECTION_PLAIN =
  "No model answers messages to Velmarr yet. In Velmarr › Chat with Velmarr, choose who answers and press " +
  "“Answer phone messages with this model”, then Retry execution.";

/** Opens the Velmarr area at the control that chooses who answers phone messages. */
function useOpenMessagesRoute(): () => void {
  const go = useGo();
  return () => {
    go("velmarr");
    // The area draws on the next frames; the picker's fold is opened and the
    // picker brought into view once it is there.
    let frames = 120;
    const reveal = () => {
      const picker = document.querySelector<HTMLElement>(".velmarr-native-chat");
      if (picker !== null) {
        openFoldAround(picker);
        picker.scrollIntoView?.({ block: "start" });
        document.getElementById("velmarr-native-route")?.focus();
      } else if (--frames > 0) requestAnimationFrame(reveal);
    };
    requestAnimationFrame(reveal);
  };
}

const BUILT_IN_AGENTS = [
  { agentId: "velmarr", name: "Velmarr" },
  { agentId: "ruvek", name: "Ruvek" },
];

function newKey(): string {
  return crypto.randomUUID();
}

/** The avatar picture of a reference, or nothing while none is stored. */
function Avatar({ reference, name, generation }: { reference: string | null; name: string; generation: number }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setUrl(null);
    if (reference !== null)
      readAvatar(reference).then(
        (value) => live && setUrl(value),
        () => live && setUrl(null),
      );
    return () => {
      live = false;
    };
  }, [reference, generation]);
  if (url === null) return <span className="messages-avatar messages-avatar-empty" aria-hidden="true" />;
  return <img className="messages-avatar" src={url} alt={`${name} avatar`} />;
}

/** Phone text as Markdown without raw HTML, or as plain text. */
function PhoneText({ message }: { message: MessageRecord }) {
  if (message.text === null) return <p className="messages-text messages-text-missing">No readable text</p>;
  if (message.format === null || message.format === "markdown") return <MarkdownText className="messages-text" text={message.text} />;
  return <p className="messages-text">{message.text}</p>;
}

function OwnMessageState({
  item,
  onChanged,
  phonePaired,
}: {
  item: OutboxItem;
  onChanged: () => void;
  phonePaired: boolean;
}) {
  const go = useGo();
  const openMessagesRoute = useOpenMessagesRoute();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    work()
      .then(onChanged, (e: unknown) => setError(errorSentence(e)))
      .finally(() => setBusy(false));
  };
  const delivered = item.status === "delivered";
  const noSelection = item.executionDetail === NO_SELECTION_DETAIL;
  return (
    <div className="messages-own-state">
      <span className="messages-delivery">
        {delivered ? "Delivered" : phonePaired ? "Queued for phone" : "No phone paired"}
      </span>
      {item.executionState !== null && (
        <span className="messages-execution">
          {item.executionState}
          {item.executionDetail ? ` — ${noSelection ? NO_SELECTION_PLAIN : item.executionDetail}` : ""}
        </span>
      )}
      {/* Without a phone there is nobody to deliver to; pairing one delivers what waits. */}
      {!delivered && phonePaired && (
        <button type="button" disabled={busy} onClick={() => run(() => retryOutboxItem(item.eventId))}>
          Retry delivery
        </button>
      )}
      {item.executionState === "blocked" && (
        <button
          type="button"
          className="messages-retry-execution"
          disabled={busy}
          onClick={() => run(() => retryMessageExecution(item.eventId))}
        >
          Retry execution
        </button>
      )}
      {noSelection && (
        <button type="button" className="messages-choose-model" onClick={openMessagesRoute}>
          Choose a model
        </button>
      )}
      {item.executionState !== null && !noSelection && asksForVelmarr(item.executionDetail) && (
        <button type="button" className="messages-open-velmarr" onClick={() => go("velmarr")}>
          Open Velmarr
        </button>
      )}
      {error !== null && <ErrorLine className="messages-retry-error" sentence={error} />}
    </div>
  );
}

function Composer({ conversation, onSent }: { conversation: Conversation; onSent: () => void }) {
  const [draft, setDraft] = useState("");
  // One key per message: a failed send keeps it, so sending the same text
  // again cannot make a second message.
  const key = useRef<{ text: string; key: string } | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stream = conversation.summary.streamId;
  const send = () => {
    if (stream === null) return;
    if (key.current === null || key.current.text !== draft) key.current = { text: draft, key: newKey() };
    const attempt = key.current;
    setSending(true);
    setError(null);
    queueOutboundMessage({
      conversationId: conversation.summary.conversationId,
      streamId: stream,
      text: attempt.text,
      idempotencyKey: attempt.key,
    })
      .then(
        () => {
          key.current = null;
          setDraft("");
          onSent();
        },
        (e: unknown) => setError(errorSentence(e)),
      )
      .finally(() => setSending(false));
  };
  return (
    <form
      className="messages-composer"
      onSubmit={(event) => {
        event.preventDefault();
        send();
      }}
    >
      <textarea
        id="messages-draft"
        aria-label="Reply"
        placeholder="Write a reply to the phone"
        value={draft}
        onChange={(event) => setDraft(event.target.value)}
        disabled={sending || stream === null}
      />
      <button type="submit" id="messages-send" disabled={sending || stream === null || draft.length === 0}>
        {sending ? "Sending…" : "Send"}
      </button>
      {error !== null && <ErrorLine className="messages-send-error" id="messages-send-error" sentence={error} />}
    </form>
  );
}

function ConversationView({
  conversation,
  onChanged,
  onClose,
  phonePaired,
}: {
  conversation: Conversation;
  onChanged: () => void;
  onClose: () => void;
  phonePaired: boolean;
}) {
  const byMessage = new Map<string, OutboxItem>();
  for (const item of conversation.outbox) if (!byMessage.has(item.messageId)) byMessage.set(item.messageId, item);
  return (
    <div className="messages-conversation" id="messages-conversation">
      <div className="messages-conversation-head">
        <button type="button" onClick={onClose}>
          Back
        </button>
        <h3 id="messages-conversation-title">{conversation.summary.title ?? conversation.summary.conversationId}</h3>
      </div>
      <ol className="messages-list">
        {conversation.messages.map((message) => {
          const own = byMessage.get(message.messageId);
          return (
            <li key={message.messageId} className={message.fromDesktop ? "messages-message own" : "messages-message"}>
              <span className="messages-sender">
                {message.senderAgentId === "velmarr"
                  ? "Velmarr"
                  : message.fromDesktop
                    ? "You"
                    : (message.senderAgentId ?? (message.role === "assistant" ? "Agent" : "Phone"))}
              </span>
              <span className="messages-time">{localTime(message.occurredAt)}</span>
              <PhoneText message={message} />
              {conversation.cards
                .filter((card) => card.messageId === message.messageId)
                .map((card) => (
                  <p key={card.cardId} className="messages-card">
                    {card.label}
                  </p>
                ))}
              {conversation.attachments
                .filter((attachment) => attachment.parentId === message.messageId)
                .map((attachment) => (
                  <p key={attachment.attachmentId} className="messages-attachment">
                    {attachment.name ?? attachment.attachmentId}
                  </p>
                ))}
              {own !== undefined && <OwnMessageState item={own} onChanged={onChanged} phonePaired={phonePaired} />}
            </li>
          );
        })}
      </ol>
      {conversation.cards.some((card) => card.messageId === null) && (
        <ul className="messages-cards">
          {conversation.cards
            .filter((card) => card.messageId === null)
            .map((card) => (
              <li key={card.cardId}>{card.label}</li>
            ))}
        </ul>
      )}
      {conversation.receipts.length > 0 && (
        <ul className="messages-receipts">
          {conversation.receipts.map((receipt) => (
            <li key={receipt.receiptId}>
              {receipt.status ?? "receipt"}
              {receipt.summary !== null ? `: ${receipt.summary}` : ""}
            </li>
          ))}
        </ul>
      )}
      <Composer conversation={conversation} onSent={onChanged} />
    </div>
  );
}

function NewConversation({
  snapshot,
  accountRef,
  onCreated,
}: {
  snapshot: MessagesSnapshot;
  accountRef: string | null;
  onCreated: (conversationId: string) => void;
}) {
  const agents = [
    ...BUILT_IN_AGENTS,
    ...snapshot.contactsAgents
      .filter((entry) => entry.agentId !== null && !BUILT_IN_AGENTS.some((b) => b.agentId === entry.agentId))
      .map((entry) => ({ agentId: entry.agentId as string, name: entry.displayName ?? (entry.agentId as string) })),
  ];
  const [agentId, setAgentId] = useState(agents[0]!.agentId);
  const [title, setTitle] = useState("");
  const key = useRef<{ agentId: string; title: string; key: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const create = () => {
    if (accountRef === null) return;
    if (key.current === null || key.current.agentId !== agentId || key.current.title !== title)
      key.current = { agentId, title, key: newKey() };
    const attempt = key.current;
    setBusy(true);
    setError(null);
    createMessagesConversation(attempt.agentId, attempt.title === "" ? null : attempt.title, attempt.key, accountRef)
      .then(
        (conversation) => {
          key.current = null;
          setTitle("");
          onCreated(conversation.summary.conversationId);
        },
        (e: unknown) => setError(errorSentence(e)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <form
      className="messages-new"
      onSubmit={(event) => {
        event.preventDefault();
        create();
      }}
    >
      <label>
        Agent
        <select id="messages-new-agent" value={agentId} onChange={(event) => setAgentId(event.target.value)}>
          {agents.map((agent) => (
            <option key={agent.agentId} value={agent.agentId}>
              {agent.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Title (optional)
        <input id="messages-new-title" value={title} onChange={(event) => setTitle(event.target.value)} />
      </label>
      <button type="submit" disabled={busy || accountRef === null}>
        New conversation
      </button>
      {error !== null && <ErrorLine className="messages-new-error" id="messages-new-error" sentence={error} />}
    </form>
  );
}

// A read that fails after an earlier one succeeded keeps what was read (and
// so whatever the owner was typing into it), with the failure beside it.
type Read<T> =
  | { state: "reading" }
  | { state: "read"; value: T; rereadError?: string }
  | { state: "failed"; sentence: string };

/**
 * The Messages view: the phone's conversations newest first with their
 * agent and avatar, newest message, unread count and a warning for rows
 * that could not be opened; one conversation whole with what this desktop
 * sent and how far each got; replies and new conversations.
 */
export function PhoneMessages({
  accountRef,
  phonePaired = true,
}: {
  accountRef: string | null;
  /** False once the link is known to have no phone paired. */
  phonePaired?: boolean;
}) {
  const [snapshot, setSnapshot] = useState<Read<MessagesSnapshot>>({ state: "reading" });
  const [openId, setOpenId] = useState<string | null>(null);
  const [conversation, setConversation] = useState<Read<Conversation> | null>(null);
  const live = useRef(true);
  const open = useRef<string | null>(null);
  open.current = openId;
  const reading = useRef(false);
  // Raised when the core reports new messages or avatars: every avatar is
  // read again, since a picture can arrive after the reference naming it.
  const [avatarGeneration, setAvatarGeneration] = useState(0);

  const reread = useCallback(() => {
    if (reading.current) return;
    reading.current = true;
    const id = open.current;
    const list = readMessagesSnapshot().then(
      (value) => live.current && setSnapshot({ state: "read", value }),
      (e: unknown) => live.current && setSnapshot({ state: "failed", sentence: errorSentence(e) }),
    );
    const view =
      id === null
        ? Promise.resolve()
        : readMessagesConversation(id).then(
            (value) => live.current && open.current === id && setConversation({ state: "read", value }),
            (e: unknown) => {
              if (!live.current || open.current !== id) return;
              const sentence = errorSentence(e);
              setConversation((earlier) =>
                earlier !== null && earlier.state === "read"
                  ? { state: "read", value: earlier.value, rereadError: sentence }
                  : { state: "failed", sentence },
              );
            },
          );
    void Promise.all([list, view]).finally(() => (reading.current = false));
  }, []);

  useEffect(() => {
    live.current = true;
    reread();
    const timer = setInterval(reread, MESSAGES_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [reread]);

  useEffect(
    () =>
      listen(MESSAGES_UPDATED_EVENT, () => {
        setAvatarGeneration((n) => n + 1);
        reread();
      }),
    [reread],
  );

  const settling =
    (snapshot.state === "read" && unsettled(snapshot.value.outbox)) ||
    (conversation !== null && conversation.state === "read" && unsettled(conversation.value.outbox));
  useEffect(() => {
    if (!settling) return;
    const timer = setInterval(reread, MESSAGES_SETTLING_POLL_MS);
    return () => clearInterval(timer);
  }, [settling, reread]);

  const show = (id: string) => {
    setOpenId(id);
    open.current = id;
    setConversation({ state: "reading" });
    reading.current = false;
    reread();
  };

  const avatarOf = (agentId: string | null, own: string | null) => {
    if (own !== null) return own;
    if (snapshot.state !== "read" || agentId === null) return null;
    return snapshot.value.contactsAgents.find((entry) => entry.agentId === agentId)?.avatarRef ?? null;
  };

  return (
    <section className="phone-messages" aria-labelledby="phone-messages-title">
      <h2 id="phone-messages-title">Messages</h2>
      {snapshot.state === "failed" && <ErrorLine className="messages-read-error" id="messages-read-error" sentence={snapshot.sentence} />}
      {snapshot.state === "read" && snapshot.value.warning !== null && (
        <p className="messages-warning" id="messages-warning" role="status">
          {snapshot.value.warning}
        </p>
      )}
      {openId !== null && conversation !== null ? (
        conversation.state === "read" ? (
          <>
            {conversation.rereadError !== undefined && (
              <ErrorLine className="messages-conversation-error" id="messages-conversation-error" sentence={conversation.rereadError} />
            )}
            <ConversationView
            conversation={conversation.value}
            phonePaired={phonePaired}
            onChanged={() => {
              reading.current = false;
              reread();
            }}
            onClose={() => {
              setOpenId(null);
              setConversation(null);
            }}
          />
          </>
        ) : conversation.state === "failed" ? (
          <ErrorLine className="messages-conversation-error" id="messages-conversation-error" sentence={conversation.sentence} />
        ) : (
          <p className="messages-reading">Reading the conversation…</p>
        )
      ) : (
        snapshot.state === "read" && (
          <>
            {snapshot.value.conversations.length === 0 ? (
              <p className="messages-empty">No phone conversations yet.</p>
            ) : (
              <ul className="messages-conversations" id="messages-conversations">
                {snapshot.value.conversations.map((summary) => {
                  const agent =
                    snapshot.value.contactsAgents.find((entry) => entry.agentId === summary.agentId)?.displayName ??
                    summary.agentId ??
                    "";
                  return (
                    <li key={summary.conversationId}>
                      <button type="button" className="messages-open" onClick={() => show(summary.conversationId)}>
                        <Avatar
                          reference={avatarOf(summary.agentId, summary.avatarRef)}
                          name={agent}
                          generation={avatarGeneration}
                        />
                        <span className="messages-title">{summary.title ?? summary.conversationId}</span>
                        <span className="messages-agent">{agent}</span>
                        <span className="messages-last">{summary.lastMessageText ?? ""}</span>
                        <span className="messages-last-at">{localTime(summary.lastMessageAt)}</span>
                        {summary.unreadCount !== null && summary.unreadCount > 0 && (
                          <span className="messages-unread" aria-label="unread">
                            {summary.unreadCount}
                          </span>
                        )}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )}
            <NewConversation snapshot={snapshot.value} accountRef={accountRef} onCreated={show} />
          </>
        )
      )}
    </section>
  );
}
