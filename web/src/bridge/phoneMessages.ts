// The phone's conversations on the desktop: the Messages list snapshot, one
// conversation read whole, sending a reply, starting a conversation, the
// re-queue of an undelivered item, the execution retry of a blocked
// dispatch and the avatar pictures. Answers are checked for the fields the
// view reads; everything the phone wrote stays plain data for the view to
// show as text or safe Markdown.
import { list, optionalInteger, optionalText, record, ShapeError, text, type Fields } from "./shape";
import { malformedPhoneLinkSentence } from "./phoneLink";
import { invoke } from "./talix";

/** The core's event when the phone's messages or avatars changed. */
export const MESSAGES_UPDATED_EVENT = "ondova://messages-updated";

export interface OutboxItem {
  readonly receiptId: string;
  readonly status: string;
  readonly executionState: string | null;
  readonly executionDetail: string | null;
  readonly eventId: string;
  readonly messageId: string;
  readonly conversationId: string | null;
  readonly createdAt: string;
}

export interface ConversationSummary {
  readonly conversationId: string;
  readonly title: string | null;
  readonly agentId: string | null;
  readonly avatarRef: string | null;
  readonly lastMessageText: string | null;
  readonly lastMessageAt: string | null;
  readonly unreadCount: number | null;
  readonly streamId: string | null;
  readonly updatedAt: string;
}

export interface ContactAgent {
  readonly entityId: string;
  readonly agentId: string | null;
  readonly displayName: string | null;
  readonly avatarRef: string | null;
}

export interface MessagesSnapshot {
  readonly contactsAgents: ContactAgent[];
  readonly conversations: ConversationSummary[];
  readonly outbox: OutboxItem[];
  readonly warning: string | null;
}

export interface MessageRecord {
  readonly messageId: string;
  readonly role: string | null;
  readonly senderAgentId: string | null;
  readonly text: string | null;
  readonly format: string | null;
  readonly status: string | null;
  readonly occurredAt: string;
  readonly attachmentIds: string[];
  readonly fromDesktop: boolean;
}

export interface CardView {
  readonly cardId: string;
  readonly messageId: string | null;
  readonly label: string;
}

export interface Conversation {
  readonly summary: ConversationSummary;
  readonly messages: MessageRecord[];
  readonly cards: CardView[];
  readonly receipts: Array<{ readonly receiptId: string; readonly status: string | null; readonly summary: string | null }>;
  readonly attachments: Array<{ readonly attachmentId: string; readonly parentId: string | null; readonly name: string | null }>;
  readonly outbox: OutboxItem[];
}

export interface OutboundInput {
  readonly conversationId: string;
  readonly streamId: string;
  readonly text: string;
  readonly idempotencyKey: string;
}

function objectOrEmpty(value: unknown): Fields {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Fields) : {};
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// An avatar content reference ("avatar." and 12 hexadecimal digits) a phone
// record names, under whichever member it uses.
export function avatarReference(value: unknown): string | null {
  const o = objectOrEmpty(value);
  for (const key of ["avatarRef", "avatarReference", "avatar"]) {
    const v = o[key];
    if (typeof v === "string" && /^avatar\.[0-9a-f]{12}$/.test(v)) return v;
  }
  return null;
}

function outboxItem(value: unknown, where: string): OutboxItem {
  const o = record(value, where);
  const event = record(o["event"], `${where}.event`);
  const data = objectOrEmpty(record(event["payload"], `${where}.event.payload`)["data"]);
  return {
    receiptId: text(o, "receiptId", where),
    status: text(o, "status", where),
    executionState: optionalText(o, "executionState", where),
    executionDetail: optionalText(o, "executionDetail", where),
    eventId: text(event, "eventId", `${where}.event`),
    messageId: text(event, "entityId", `${where}.event`),
    conversationId: textOrNull(data["conversationId"]),
    createdAt: text(o, "createdAt", where),
  };
}

function summary(value: unknown, where: string): ConversationSummary {
  const o = record(value, where);
  const metadata = objectOrEmpty(o["metadata"]);
  return {
    conversationId: text(o, "conversationId", where),
    title: textOrNull(metadata["title"]),
    agentId: textOrNull(metadata["agentId"]),
    avatarRef: avatarReference(metadata),
    lastMessageText: optionalText(o, "lastMessageText", where),
    lastMessageAt: optionalText(o, "lastMessageAt", where),
    unreadCount: optionalInteger(o, "unreadCount", where),
    streamId: optionalText(o, "streamId", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function contact(value: unknown, where: string): ContactAgent {
  const o = record(value, where);
  return {
    entityId: text(o, "entityId", where),
    agentId: optionalText(o, "agentId", where),
    displayName: textOrNull(o["displayName"]),
    avatarRef: avatarReference(o["profile"]),
  };
}

function message(value: unknown, where: string): MessageRecord {
  const o = record(value, where);
  const provenance = objectOrEmpty(o["provenance"]);
  return {
    messageId: text(o, "messageId", where),
    role: optionalText(o, "role", where),
    senderAgentId: optionalText(o, "senderAgentId", where),
    text: optionalText(o, "text", where),
    format: optionalText(o, "format", where),
    status: optionalText(o, "status", where),
    occurredAt: text(o, "occurredAt", where),
    attachmentIds: list(o, "attachmentIds", where, (v, at) => {
      if (typeof v !== "string") throw new ShapeError(at);
      return v;
    }),
    fromDesktop: provenance["product"] === "talix",
  };
}

function card(kind: string) {
  return (value: unknown, where: string): CardView => {
    const o = record(value, where);
    const label =
      kind === "tool"
        ? [textOrNull(o["toolName"]), textOrNull(o["toolState"])].filter((v) => v !== null).join(" · ") || "Tool"
        : kind === "thinking"
          ? `Thinking${typeof o["progress"] === "number" ? ` ${o["progress"]}%` : ""}`
          : textOrNull(o["title"]) ?? textOrNull(o["body"]) ?? "Card";
    return { cardId: text(o, "cardId", where), messageId: optionalText(o, "messageId", where), label };
  };
}

async function checked<T>(command: string, answer: Promise<unknown>, parse: (value: unknown) => T): Promise<T> {
  const value = await answer;
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedPhoneLinkSentence(command));
    throw error;
  }
}

export function readMessagesSnapshot(): Promise<MessagesSnapshot> {
  return checked("read_ondova_messages_snapshot", invoke("read_ondova_messages_snapshot"), (value) => {
    const o = record(value, "result");
    const warning = o["warning"] === null ? null : text(record(o["warning"], "result.warning"), "message", "result.warning");
    return {
      contactsAgents: list(o, "contactsAgents", "result", contact),
      conversations: list(o, "conversations", "result", summary),
      outbox: list(o, "outbox", "result", outboxItem),
      warning,
    };
  });
}

export function readMessagesConversation(conversationId: string): Promise<Conversation> {
  return checked(
    "read_ondova_messages_conversation",
    invoke("read_ondova_messages_conversation", { conversationId }),
    (value) => {
      const o = record(value, "result");
      return {
        summary: summary(o["summary"], "result.summary"),
        messages: list(o, "messages", "result", message),
        cards: [
          ...list(o, "richBlocks", "result", card("rich")),
          ...list(o, "toolCards", "result", card("tool")),
          ...list(o, "activeThinkingCards", "result", card("thinking")),
        ],
        receipts: list(o, "receipts", "result", (v, at) => {
          const r = record(v, at);
          const s = r["summary"];
          return {
            receiptId: text(r, "receiptId", at),
            status: optionalText(r, "status", at),
            summary: typeof s === "string" ? s : s === null || s === undefined ? null : JSON.stringify(s),
          };
        }),
        attachments: list(o, "attachments", "result", (v, at) => {
          const a = record(v, at);
          return {
            attachmentId: text(a, "attachmentId", at),
            parentId: optionalText(a, "parentId", at),
            name: textOrNull(a["fileName"]) ?? textOrNull(a["title"]),
          };
        }),
        outbox: list(o, "outbox", "result", outboxItem),
      };
    },
  );
}

export function queueOutboundMessage(input: OutboundInput): Promise<OutboxItem> {
  return checked("queue_ondova_messages_outbound", invoke("queue_ondova_messages_outbound", { input }), (v) =>
    outboxItem(v, "result"),
  );
}

export function createMessagesConversation(
  agentId: string,
  title: string | null,
  idempotencyKey: string,
  expectedAccountRef: string,
): Promise<Conversation> {
  return checked(
    "create_ondova_messages_conversation",
    invoke("create_ondova_messages_conversation", { agentId, title, idempotencyKey, expectedAccountRef }),
    (v) => {
      const o = record(v, "result");
      return {
        summary: summary(o["summary"], "result.summary"),
        messages: [],
        cards: [],
        receipts: [],
        attachments: [],
        outbox: list(o, "outbox", "result", outboxItem),
      };
    },
  );
}

export function retryOutboxItem(eventId: string): Promise<OutboxItem> {
  return checked("retry_ondova_messages_outbox", invoke("retry_ondova_messages_outbox", { eventId }), (v) =>
    outboxItem(v, "result"),
  );
}

export async function retryMessageExecution(eventId: string): Promise<void> {
  await invoke("retry_ondova_message_execution", { eventId });
}

export function readAvatar(reference: string): Promise<string | null> {
  return checked("read_continuity_avatar_asset", invoke("read_continuity_avatar_asset", { reference }), (v) => {
    if (v === null) return null;
    if (typeof v !== "string" || !v.startsWith("data:image/")) throw new ShapeError("result");
    return v;
  });
}
