// Renaming and deleting a conversation, from the list or from the open
// conversation's title: a title field where Enter saves and Escape cancels
// (the core checks the title and its sentence is shown under the field), and
// a confirmation that says what a delete removes and what stays with the
// memory before anything goes.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import {
  deleteRuvekConversation,
  renameRuvekConversation,
  type RuvekConversationRemoval,
  type RuvekConversationSummary,
} from "../../bridge/ruvek";
import { useGo } from "../navigation";
import { ActionStatus, useAction } from "./action";

/** What a key press in a title field does. */
export function titleKeyAction(key: { key: string; isComposing: boolean }): "save" | "cancel" | null {
  if (key.isComposing) return null;
  if (key.key === "Enter") return "save";
  if (key.key === "Escape") return "cancel";
  return null;
}

export function TitleEditor({
  conversation,
  idPrefix,
  onRenamed,
  onCancel,
}: {
  conversation: RuvekConversationSummary;
  /** Where the field sits ("ruvek-list-rename", "ruvek-title-rename"): its ids start with it. */
  idPrefix: string;
  onRenamed: (summary: RuvekConversationSummary) => void;
  onCancel: () => void;
}) {
  const [title, setTitle] = useState(conversation.title);
  const rename = useAction();
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const save = () => rename.run(() => renameRuvekConversation(conversation.conversationId, title), onRenamed, "Renamed.");
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    const action = titleKeyAction({ key: event.key, isComposing: event.nativeEvent.isComposing });
    if (action === null) return;
    event.preventDefault();
    event.stopPropagation();
    if (action === "save") save();
    else onCancel();
  };
  return (
    <div className="ruvek-title-editor" data-conversation-id={conversation.conversationId}>
      <label htmlFor={`${idPrefix}-field`} className="visually-hidden">
        Conversation title
      </label>
      <input
        id={`${idPrefix}-field`}
        className="ruvek-title-field"
        ref={field}
        type="text"
        value={title}
        maxLength={400}
        spellCheck={false}
        autoComplete="off"
        aria-describedby={`${idPrefix}-hint`}
        disabled={rename.busy}
        onChange={(event) => setTitle(event.target.value)}
        onKeyDown={onKey}
      />
      <p className="field-hint" id={`${idPrefix}-hint`}>
        Enter saves · Escape cancels
      </p>
      <div className="form-actions">
        <button type="button" className="ruvek-title-save" disabled={rename.busy} onClick={save}>
          Save
        </button>
        <button type="button" className="ruvek-title-cancel" onClick={onCancel}>
          Cancel
        </button>
      </div>
      {rename.progress.state !== "done" && <ActionStatus id={idPrefix} progress={rename.progress} />}
    </div>
  );
}

export function DeleteConfirmation({
  conversation,
  idPrefix,
  onDeleted,
  onCancel,
}: {
  conversation: RuvekConversationSummary;
  idPrefix: string;
  onDeleted: (removal: RuvekConversationRemoval) => void;
  onCancel: () => void;
}) {
  const remove = useAction();
  const go = useGo();
  const cancel = useRef<HTMLButtonElement | null>(null);
  // The safe choice has the focus, so a stray Enter deletes nothing.
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div
      className="ruvek-delete-confirm"
      role="alertdialog"
      aria-labelledby={`${idPrefix}-title`}
      aria-describedby={`${idPrefix}-text`}
      data-conversation-id={conversation.conversationId}
      onKeyDown={(event) => {
        if (event.key === "Escape" && !remove.busy) {
          event.preventDefault();
          event.stopPropagation();
          onCancel();
        }
      }}
    >
      <p id={`${idPrefix}-title`} className="ruvek-delete-question">
        Delete “{conversation.title}”?
      </p>
      <p id={`${idPrefix}-text`} className="ruvek-delete-text">
        Its messages, runs, tool calls, approvals and receipts are removed from this computer; a reply still being written
        is stopped first. Facts and summaries the memory already took from it stay in{" "}
        <button type="button" className="link ruvek-delete-memory" onClick={() => go("memory")}>
          Memory
        </button>
        .
      </p>
      <div className="form-actions">
        <button
          type="button"
          className="danger ruvek-delete-confirm-button"
          disabled={remove.busy}
          onClick={() => remove.run(() => deleteRuvekConversation(conversation.conversationId), onDeleted, "Deleted.")}
        >
          Delete conversation
        </button>
        <button type="button" className="ruvek-delete-cancel" ref={cancel} disabled={remove.busy} onClick={onCancel}>
          Cancel
        </button>
      </div>
      {remove.progress.state !== "done" && <ActionStatus id={idPrefix} progress={remove.progress} />}
    </div>
  );
}

/**
 * The conversation to open once `deleted` is gone from `list`: the one after
 * it, or the one before when it was the last; null when none is left.
 */
export function nextAfterDelete(list: readonly RuvekConversationSummary[], deleted: string): string | null {
  const at = list.findIndex((c) => c.conversationId === deleted);
  const rest = list.filter((c) => c.conversationId !== deleted);
  if (rest.length === 0) return null;
  if (at < 0) return rest[0]!.conversationId;
  return rest[Math.min(at, rest.length - 1)]!.conversationId;
}
