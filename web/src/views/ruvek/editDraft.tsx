// The text of a sent message being edited, held by the chat beside the
// composer's own draft, so it outlives every re-read of the conversation:
// another window's edit, regenerate, move between versions, a new turn or a
// delete redraws the line, and what was typed stays. Where the message it
// edits is no longer shown, has a newer version or lost its conversation,
// the chat says so in one sentence and offers to send the text as a new
// message; nothing is discarded but by the user.
import type { RuvekConversation, RuvekMessage } from "../../bridge/ruvek";

export interface EditDraft {
  /** The conversation the message is in; null once that conversation was deleted. */
  readonly conversationId: string | null;
  readonly messageId: string;
  readonly content: string;
  /** The message just before it when the edit began (its versions follow that one), null for the first. */
  readonly after: string | null;
  /** How many versions the message had when the edit began. */
  readonly versions: number;
  /** The conversation it was in was deleted. */
  readonly deleted: boolean;
  /** Its save as a version is on its way: the line it moves is its own. */
  readonly saving: boolean;
  /** An edit the core did not take keeps its request id for the same text. */
  readonly sent: { readonly content: string; readonly requestId: string } | null;
  /** The request id of its send as a new message, while that send goes. */
  readonly sentAsNew: string | null;
}

/** The draft of an edit of `message` as `conversation` shows it. */
export function startEditDraft(conversation: RuvekConversation, message: RuvekMessage): EditDraft {
  const at = conversation.messages.findIndex((m) => m.messageId === message.messageId);
  const before = at > 0 ? conversation.messages[at - 1]!.messageId : null;
  const own = conversation.versions.find((v) => v.messageId === message.messageId);
  return {
    conversationId: conversation.summary.conversationId,
    messageId: message.messageId,
    content: message.content,
    after: before,
    versions: own?.count ?? 1,
    deleted: false,
    saving: false,
    sent: null,
    sentAsNew: null,
  };
}

/** Where an edit stands against the line shown now: still open at its message, or why it is not. */
export type EditDraftPlace = "editing" | "deleted" | "newer" | "gone";

export function editDraftPlace(draft: EditDraft, conversation: RuvekConversation | null): EditDraftPlace {
  if (draft.deleted) return "deleted";
  // Its own save moves the line before the core's answer arrives.
  if (draft.saving) return "editing";
  if (conversation === null || conversation.summary.conversationId !== draft.conversationId) return "gone";
  const messages = conversation.messages;
  const countOf = (messageId: string) => conversation.versions.find((v) => v.messageId === messageId)?.count ?? 1;
  const at = messages.findIndex((m) => m.messageId === draft.messageId);
  if (at >= 0) return countOf(draft.messageId) > draft.versions ? "newer" : "editing";
  // The version shown in its place now, if the message before it is still shown.
  const from = draft.after === null ? 0 : messages.findIndex((m) => m.messageId === draft.after) + 1;
  const inPlace = from > 0 || draft.after === null ? messages[from] : undefined;
  if (inPlace !== undefined && inPlace.role === "user" && countOf(inPlace.messageId) > draft.versions) return "newer";
  return "gone";
}

/** What the chat says of an edit that can no longer be saved as a version. */
export const EDIT_DRAFT_NOTES: Readonly<Record<Exclude<EditDraftPlace, "editing">, string>> = {
  deleted: "The conversation of the message you were editing was deleted.",
  newer: "The message you were editing has a newer version now.",
  gone: "The message you were editing is no longer shown in this conversation.",
};

/** Why Edit waits while an edit is held: a new one would replace its text. */
export const EDIT_HELD_HINT = "Send or discard the edit held above the message box first.";

export function StaleEditDraft({
  draft,
  place,
  busy,
  onChange,
  onSend,
  onDiscard,
}: {
  draft: EditDraft;
  place: Exclude<EditDraftPlace, "editing">;
  busy: boolean;
  onChange: (content: string) => void;
  onSend: () => void;
  onDiscard: () => void;
}) {
  return (
    <section className="ruvek-edit-stale" id="ruvek-edit-stale" aria-labelledby="ruvek-edit-stale-note" data-message-id={draft.messageId}>
      <p id="ruvek-edit-stale-note" role="status">
        {EDIT_DRAFT_NOTES[place]}
      </p>
      <label htmlFor="ruvek-edit-stale-field" className="visually-hidden">
        Your edited text
      </label>
      <textarea
        id="ruvek-edit-stale-field"
        className="ruvek-edit-field"
        value={draft.content}
        rows={Math.min(Math.max(draft.content.split("\n").length, 2), 8)}
        spellCheck={false}
        onChange={(event) => onChange(event.target.value)}
      />
      <div className="form-actions">
        <button type="button" id="ruvek-edit-stale-send" className="primary" disabled={busy || draft.content.trim() === ""} onClick={onSend}>
          Send as a new message
        </button>
        <button type="button" id="ruvek-edit-stale-discard" onClick={onDiscard}>
          Discard
        </button>
      </div>
    </section>
  );
}
