// Editing a sent message in place, asking for an answer again, and moving
// between a message's versions. An edit or a regenerate keeps what the
// conversation showed as an earlier version ("1 of 2"); the arrows show
// another version, and the next turn continues from the one shown. While
// a run of the conversation is going the core refuses all three, so they
// are offered again when it ends; a refusal that still comes (a run started
// in another window) is shown as the core words it, and nothing typed in
// the editor is lost. A stopped or cut answer can be continued: the new
// run's text joins it as one answer.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import {
  continueRuvekAnswer,
  editRuvekMessage,
  listRuvekModels,
  regenerateRuvekAnswer,
  showRuvekMessageVersion,
  type RuvekMessage,
  type RuvekMessageVersions,
  type RuvekProviderModel,
  type RuvekRun,
  type RuvekRunOutcome,
} from "../../bridge/ruvek";
import { ActionStatus, useAction } from "./action";
import { newRequestId } from "./RuvekChat";
import type { EditDraft } from "./editDraft";

/** Run states in which the core still works on a conversation (and refuses edits). */
const GOING_STATUSES: ReadonlySet<string> = new Set(["queued", "running", "cancelling", "requires_action"]);

/** Whether a run of the conversation is going: Edit, Regenerate and the arrows wait for it. */
export function isConversationBusy(runs: readonly RuvekRun[]): boolean {
  return runs.some((r) => GOING_STATUSES.has(r.status));
}

/** Why Edit and Regenerate are not offered while a run goes. */
export const BUSY_HINT = "Ruvek is still answering: Edit and Regenerate come back when the answer ends.";

/** What a key press in the message editor does: Enter saves, Shift+Enter is a new line, Escape cancels. */
export function editorKeyAction(key: { key: string; shiftKey: boolean; isComposing: boolean }): "save" | "cancel" | null {
  if (key.isComposing) return null;
  if (key.key === "Enter" && !key.shiftKey) return "save";
  if (key.key === "Escape") return "cancel";
  return null;
}

/** Up in an empty composer, without modifiers: edit the last message the user sent. */
export function editsLastMessage(
  key: { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean; isComposing: boolean },
  draft: string,
): boolean {
  return key.key === "ArrowUp" && draft === "" && !key.shiftKey && !key.ctrlKey && !key.altKey && !key.metaKey && !key.isComposing;
}

/** The last message of the user's own in what is shown. */
export function lastUserMessage(messages: readonly RuvekMessage[]): RuvekMessage | undefined {
  for (let i = messages.length - 1; i >= 0; --i) if (messages[i]!.role === "user") return messages[i];
  return undefined;
}

/**
 * Where each message's versions are drawn: at the message itself, or, for
 * an answer that only asked for tools (not drawn), at the next answer of
 * the same run that is.
 */
export function versionsPlaces(
  messages: readonly RuvekMessage[],
  versions: readonly RuvekMessageVersions[],
  drawn: (m: RuvekMessage) => boolean,
): Map<string, RuvekMessageVersions> {
  const of = new Map(versions.map((v) => [v.messageId, v]));
  const places = new Map<string, RuvekMessageVersions>();
  let carried: { readonly runId: string | null; readonly versions: RuvekMessageVersions } | null = null;
  for (const m of messages) {
    const own = of.get(m.messageId);
    if (carried !== null && (m.role === "user" || m.runId !== carried.runId)) carried = null;
    if (own !== undefined && !drawn(m) && m.role === "assistant") {
      carried = { runId: m.runId, versions: own };
      continue;
    }
    if (own !== undefined) places.set(m.messageId, own);
    else if (carried !== null && m.role === "assistant" && drawn(m)) {
      places.set(m.messageId, carried.versions);
      carried = null;
    }
  }
  return places;
}

/**
 * A sent message opened in place: Save (or Enter) sends it as a new version.
 * The text is the chat's (`draft`), so a redraw of the line keeps it.
 */
export function MessageEditor({
  conversationId,
  message,
  draft,
  onDraft,
  onStarted,
  onCancel,
}: {
  conversationId: string;
  message: RuvekMessage;
  draft: EditDraft;
  onDraft: (next: EditDraft) => void;
  onStarted: (outcome: RuvekRunOutcome) => void;
  onCancel: () => void;
}) {
  const content = draft.content;
  const save = useAction();
  const field = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => {
    const box = field.current;
    if (box === null) return;
    box.focus();
    box.setSelectionRange(box.value.length, box.value.length);
  }, []);
  const submit = () => {
    if (save.busy) return;
    // An edit the core did not take keeps its request id for the same text,
    // so a save it did take is never stored twice.
    const requestId = draft.sent !== null && draft.sent.content === content ? draft.sent.requestId : newRequestId();
    const sent = { ...draft, sent: { content, requestId } };
    onDraft({ ...sent, saving: true });
    save.run(
      async () => {
        try {
          return await editRuvekMessage({ conversationId, messageId: message.messageId, content, requestId });
        } catch (error) {
          onDraft({ ...sent, saving: false });
          throw error;
        }
      },
      onStarted,
      "Sent.",
    );
  };
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const action = editorKeyAction({ key: event.key, shiftKey: event.shiftKey, isComposing: event.nativeEvent.isComposing });
    if (action === null) return;
    event.preventDefault();
    event.stopPropagation();
    if (action === "save") submit();
    else onCancel();
  };
  const id = `ruvek-edit-${message.messageId}`;
  return (
    <div className="ruvek-message-editor" data-message-id={message.messageId}>
      <label htmlFor={`${id}-field`} className="visually-hidden">
        Edit your message
      </label>
      <textarea
        id={`${id}-field`}
        className="ruvek-edit-field"
        ref={field}
        value={content}
        rows={Math.min(Math.max(content.split("\n").length, 2), 12)}
        spellCheck={false}
        aria-describedby={`${id}-hint`}
        disabled={save.busy}
        onChange={(event) => onDraft({ ...draft, content: event.target.value })}
        onKeyDown={onKey}
      />
      <p className="field-hint" id={`${id}-hint`}>
        Enter sends · Shift+Enter adds a line · Escape cancels
      </p>
      <div className="form-actions">
        <button type="button" className="primary ruvek-edit-save" disabled={save.busy} onClick={submit}>
          Save
        </button>
        <button type="button" className="ruvek-edit-cancel" onClick={onCancel}>
          Cancel
        </button>
        <ActionStatus id={id} progress={save.progress} />
      </div>
    </div>
  );
}

/** "2 of 3" with arrows to the versions before and after. */
export function VersionArrows({
  conversationId,
  versions,
  busy,
  onShown,
}: {
  conversationId: string;
  versions: RuvekMessageVersions;
  busy: boolean;
  onShown: () => void;
}) {
  const move = useAction();
  const show = (messageId: string | null) => {
    if (messageId === null) return;
    move.run(() => showRuvekMessageVersion(conversationId, messageId), onShown, "");
  };
  return (
    <span className="ruvek-versions" data-message-id={versions.messageId}>
      <button
        type="button"
        className="ruvek-version-previous"
        aria-label="Previous version"
        disabled={busy || move.busy || versions.previousMessageId === null}
        onClick={() => show(versions.previousMessageId)}
      >
        ‹
      </button>
      <span className="ruvek-version-place" aria-live="polite">
        {versions.index} of {versions.count}
      </span>
      <button
        type="button"
        className="ruvek-version-next"
        aria-label="Next version"
        disabled={busy || move.busy || versions.nextMessageId === null}
        onClick={() => show(versions.nextMessageId)}
      >
        ›
      </button>
      {move.progress.state === "failed" && <ActionStatus id={`ruvek-versions-${versions.messageId}`} progress={move.progress} />}
    </span>
  );
}

type ModelsLoad =
  | { readonly state: "loading" }
  | { readonly state: "failed" }
  | { readonly state: "loaded"; readonly models: readonly RuvekProviderModel[] };

/** The models a regenerate can choose from, read once for the open chat. */
export function useRegenerateModels(): readonly RuvekProviderModel[] {
  const [load, setLoad] = useState<ModelsLoad>({ state: "loading" });
  useEffect(() => {
    let live = true;
    listRuvekModels().then(
      (models) => live && setLoad({ state: "loaded", models }),
      () => live && setLoad({ state: "failed" }),
    );
    return () => {
      live = false;
    };
  }, []);
  return load.state === "loaded" ? load.models.filter((m) => m.selectable) : [];
}

/** The model a regenerate asks for: "" keeps the chat's own. */
export function regenerateModel(chosen: string): string | undefined {
  return chosen === "" ? undefined : chosen;
}

/** Regenerate an answer, with the same settings or with a model chosen beside it. */
export function RegenerateControl({
  conversationId,
  message,
  models,
  busy,
  onStarted,
}: {
  conversationId: string;
  message: RuvekMessage;
  models: readonly RuvekProviderModel[];
  busy: boolean;
  onStarted: (outcome: RuvekRunOutcome) => void;
}) {
  const regenerate = useAction();
  const [model, setModel] = useState("");
  // A regenerate the core did not take asks again with the same request id.
  const sent = useRef<{ readonly model: string; readonly requestId: string } | null>(null);
  const id = `ruvek-regenerate-${message.messageId}`;
  const start = () => {
    const requestId = sent.current !== null && sent.current.model === model ? sent.current.requestId : newRequestId();
    sent.current = { model, requestId };
    const chosen = regenerateModel(model);
    regenerate.run(
      () => regenerateRuvekAnswer({ conversationId, messageId: message.messageId, requestId, ...(chosen === undefined ? {} : { model: chosen }) }),
      (outcome) => {
        sent.current = null;
        onStarted(outcome);
      },
      "Regenerating.",
    );
  };
  return (
    <span className="ruvek-regenerate">
      <button type="button" className="ruvek-regenerate-start" disabled={busy || regenerate.busy} onClick={start}>
        Regenerate
      </button>
      {models.length > 0 && (
        <>
          <label htmlFor={`${id}-model`} className="visually-hidden">
            Model for the new answer
          </label>
          <select
            id={`${id}-model`}
            className="ruvek-regenerate-model"
            value={model}
            disabled={busy || regenerate.busy}
            onChange={(event) => setModel(event.target.value)}
          >
            <option value="">The chat’s model</option>
            {models.map((m) => (
              <option key={m.modelId} value={m.modelId}>
                {m.label === m.modelId ? m.modelId : `${m.label} (${m.modelId})`}
              </option>
            ))}
          </select>
        </>
      )}
      {regenerate.progress.state === "failed" && <ActionStatus id={id} progress={regenerate.progress} />}
    </span>
  );
}

/** A message as the transcript shows it: an answer with its continuations joined, under the id of its first piece;
 * `last` is the piece a Continue goes on from. */
export interface ShownMessage {
  readonly message: RuvekMessage;
  readonly last: RuvekMessage;
}

function continuedId(message: RuvekMessage): string | null {
  const metadata = message.metadata;
  if (typeof metadata !== "object" || metadata === null) return null;
  const continues = (metadata as Record<string, unknown>).continues;
  return typeof continues === "string" ? continues : null;
}

/** The messages with each continuation joined to the answer it goes on with (one answer in the transcript). */
export function joinContinuations(messages: readonly RuvekMessage[]): ShownMessage[] {
  const out: ShownMessage[] = [];
  for (const m of messages) {
    const before = out[out.length - 1];
    if (before !== undefined && m.role === "assistant" && continuedId(m) === before.last.messageId) {
      out[out.length - 1] = { message: { ...before.message, content: before.message.content + m.content, status: m.status }, last: m };
      continue;
    }
    out.push({ message: m, last: m });
  }
  return out;
}

/** Whether the answer ending in `last` can go on: stopped, or cut at the message limit, and the conversation's last. */
export function canContinue(last: RuvekMessage, runs: readonly RuvekRun[], isLast: boolean): boolean {
  if (!isLast || last.role !== "assistant" || last.content.trim() === "") return false;
  if (last.status === "cancelled") return true;
  return last.status === "failed" && runs.some((r) => r.runId === last.runId && r.errorCode === "answer_too_long");
}

export function ContinueControl({
  conversationId,
  message,
  busy,
  onStarted,
}: {
  conversationId: string;
  message: RuvekMessage;
  busy: boolean;
  onStarted: (outcome: RuvekRunOutcome) => void;
}) {
  const go = useAction();
  // A Continue the core did not take asks again with the same request id.
  const sent = useRef<string | null>(null);
  const id = `ruvek-continue-${message.messageId}`;
  const start = () => {
    const requestId = sent.current ?? newRequestId();
    sent.current = requestId;
    go.run(
      () => continueRuvekAnswer({ conversationId, messageId: message.messageId, requestId }),
      (outcome) => {
        sent.current = null;
        onStarted(outcome);
      },
      "Continuing.",
    );
  };
  return (
    <span className="ruvek-continue">
      <button type="button" id={id} className="ruvek-continue-start" disabled={busy || go.busy} onClick={start}>
        Continue
      </button>
      {go.progress.state === "failed" && <ActionStatus id={id} progress={go.progress} />}
    </span>
  );
}
