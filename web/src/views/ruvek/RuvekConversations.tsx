// The conversation list and one conversation's stored turns with its runs:
// status, exit reason and error exactly as the core wrote them, and Cancel
// for a run that is still queued or running.
import { useEffect, useState, type FormEvent } from "react";
import {
  cancelRuvekRun,
  createRuvekConversation,
  readRuvekConversation,
  type RuvekConversation,
  type RuvekRun,
} from "../../bridge/ruvek";
import { errorSentence } from "../../bridge/talix";
import { TextField, optional } from "../fields";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";

/** A run the core can still stop: cancelling a finished or waiting run changes nothing. */
export function isCancellableRun(run: RuvekRun): boolean {
  return (run.status === "queued" || run.status === "running") && !run.cancellationRequested;
}

type ConversationLoad =
  | { readonly state: "none" }
  | { readonly state: "loading"; readonly id: string }
  | { readonly state: "failed"; readonly id: string; readonly sentence: string }
  | { readonly state: "loaded"; readonly conversation: RuvekConversation };

function RunLine({ run, onCancelled }: { run: RuvekRun; onCancelled: () => void }) {
  const cancel = useAction();
  return (
    <li className="ruvek-run" data-run-id={run.runId}>
      <dl>
        <dt>Run</dt>
        <dd>
          {run.runId} (attempt {run.attempt}, {run.model})
        </dd>
        <dt>Status</dt>
        <dd className="ruvek-run-status">{run.status}</dd>
        {run.exitReason !== null && (
          <>
            <dt>Exit reason</dt>
            <dd className="ruvek-run-exit">{run.exitReason}</dd>
          </>
        )}
        {run.errorMessage !== null && (
          <>
            <dt>Error</dt>
            <dd className="ruvek-run-error">
              {run.errorCode !== null ? `${run.errorCode}: ` : ""}
              {run.errorMessage}
            </dd>
          </>
        )}
      </dl>
      {isCancellableRun(run) && (
        <button
          type="button"
          className="ruvek-run-cancel"
          disabled={cancel.busy}
          onClick={() => cancel.run(() => cancelRuvekRun(run.runId), onCancelled, "Cancellation requested.")}
        >
          Cancel
        </button>
      )}
      <ActionStatus id={`ruvek-run-${run.runId}`} progress={cancel.progress} />
    </li>
  );
}

function ConversationView({ conversation, onChanged }: { conversation: RuvekConversation; onChanged: () => void }) {
  const runsById = new Map(conversation.runs.map((r) => [r.runId, r]));
  // Runs no message points at still show, after the messages.
  const shown = new Set<string>();
  return (
    <section aria-labelledby="ruvek-conversation-title" className="ruvek-conversation">
      <h2 id="ruvek-conversation-title">{conversation.summary.title}</h2>
      {conversation.messages.length === 0 && <p className="ruvek-empty">No messages in this conversation yet.</p>}
      <ol className="ruvek-messages">
        {conversation.messages.map((m) => {
          const run = m.runId !== null && m.role === "user" ? runsById.get(m.runId) : undefined;
          if (run) shown.add(run.runId);
          return (
            <li key={m.messageId} className={`ruvek-message ruvek-message-${m.role}`} data-message-id={m.messageId}>
              <span className="ruvek-message-role">{m.role}</span>
              {m.status !== "completed" && <span className="ruvek-message-status"> ({m.status})</span>}
              <p className="ruvek-message-content">{m.content}</p>
              {run && (
                <ul className="ruvek-runs">
                  <RunLine run={run} onCancelled={onChanged} />
                </ul>
              )}
            </li>
          );
        })}
      </ol>
      {conversation.runs.some((r) => !shown.has(r.runId)) && (
        <ul className="ruvek-runs">
          {conversation.runs
            .filter((r) => !shown.has(r.runId))
            .map((r) => (
              <RunLine key={r.runId} run={r} onCancelled={onChanged} />
            ))}
        </ul>
      )}
      {conversation.toolCalls.length > 0 && (
        <>
          <h3>Tool calls</h3>
          <ul className="ruvek-tool-calls">
            {conversation.toolCalls.map((c) => (
              <li key={c.toolCallId}>
                {c.toolId} — {c.status}
                {c.errorMessage !== null ? `: ${c.errorMessage}` : ""}
              </li>
            ))}
          </ul>
        </>
      )}
      <p className="field-hint">Sending messages is not available in this version of TALIX OS.</p>
    </section>
  );
}

export function RuvekConversations({ snapshot, reload }: RuvekSectionProps) {
  const [load, setLoad] = useState<ConversationLoad>({ state: "none" });
  const [openId, setOpenId] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const [title, setTitle] = useState("");
  const create = useAction();

  useEffect(() => {
    if (openId === null) return;
    let live = true;
    setLoad((current) => (current.state === "loaded" && current.conversation.summary.conversationId === openId ? current : { state: "loading", id: openId }));
    readRuvekConversation(openId).then(
      (conversation) => live && setLoad({ state: "loaded", conversation }),
      (error: unknown) => live && setLoad({ state: "failed", id: openId, sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, [openId, generation]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    create.run(
      () => createRuvekConversation(optional(title)),
      (summary) => {
        setTitle("");
        setOpenId(summary.conversationId);
        reload();
      },
      "Conversation created.",
    );
  };

  return (
    <div className="ruvek-chat">
      <section aria-labelledby="ruvek-conversations-title" className="ruvek-conversation-list">
        <h2 id="ruvek-conversations-title">Conversations</h2>
        {snapshot.conversations.length === 0 ? (
          <p className="ruvek-empty">No conversations yet.</p>
        ) : (
          <ul>
            {snapshot.conversations.map((c) => (
              <li key={c.conversationId}>
                <button
                  type="button"
                  className="ruvek-open-conversation"
                  data-conversation-id={c.conversationId}
                  aria-current={c.conversationId === openId ? "true" : undefined}
                  onClick={() => {
                    setOpenId(c.conversationId);
                    setGeneration((n) => n + 1);
                  }}
                >
                  {c.title}
                </button>
                {c.lastMessagePreview !== null && <p className="ruvek-preview">{c.lastMessagePreview}</p>}
              </li>
            ))}
          </ul>
        )}
        <form id="ruvek-new-conversation" className="record-form" onSubmit={submit} noValidate>
          <TextField id="ruvek-new-title" label="Title (optional)" value={title} onChange={setTitle} />
          <div className="form-actions">
            <button type="submit" id="ruvek-new-conversation-create" disabled={create.busy}>
              New conversation
            </button>
          </div>
          <ActionStatus id="ruvek-new-conversation" progress={create.progress} />
        </form>
      </section>
      {load.state === "loading" && <p aria-busy="true">Reading the conversation…</p>}
      {load.state === "failed" && (
        <p className="form-error" id="ruvek-conversation-error" role="alert">
          {load.sentence}
        </p>
      )}
      {load.state === "loaded" && (
        <ConversationView
          conversation={load.conversation}
          onChanged={() => {
            setGeneration((n) => n + 1);
            reload();
          }}
        />
      )}
    </div>
  );
}
