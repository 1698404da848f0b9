// The Velmarr area's threads: the list (status, last line, counts, newest
// first, archived ones on request) with rename, archive, restore and delete;
// a new thread on a folder of this computer or of an SSH computer, whose
// projects can be discovered; and the chosen thread's conversation, queue
// (edit, remove, run now), work orders, background jobs, model and status,
// and pasted attachments, with the composer that sends to it and stops it.
// The conversation reads a thread's new events when the core announces them
// (a slow poll covers a lost notice) and shows them as rows
// (velmarrTranscript.ts). The open thread comes back when the user returns
// to the area. Everything the core sends is shown as text.
import { Fragment, useCallback, useEffect, useRef, useState, type ClipboardEvent, type FormEvent } from "react";
import { errorSentence, listen } from "../bridge/talix";
import { planFromReply, savePlan } from "../bridge/plans";
import { Fold } from "./Fold";
import { ReadAloudButton } from "./ReadAloudButton";
import { MarkdownText } from "./ruvek/markdown";
import {
  attachmentPreview,
  cancelJob,
  createThread,
  deleteQueuedTurn,
  deleteThread,
  discoverProjects,
  eventsAfter,
  listJobs,
  listQueuedTurns,
  listThreads,
  openThreadWindow,
  readHeadroom,
  renameThread,
  setThreadArchived,
  sessionEventsNotice,
  SESSION_EVENTS_EVENT,
  stagePasted,
  submitTurn,
  transcriptPage,
  updateQueuedTurn,
  type VelmarrAttachment,
  type VelmarrEvent,
  type VelmarrJob,
  type VelmarrProject,
  type VelmarrQueuedTurn,
  type VelmarrHeadroom,
  type VelmarrThread,
} from "../bridge/velmarr";
import { readStatus, steerQueuedTurn, type VelmarrStatus } from "../bridge/velmarrCore";
import { ErrorLine } from "./errorLine";
import { submissionSentence, VelmarrComposer } from "./VelmarrComposer";
import { VelmarrModelPicker } from "./VelmarrModelPicker";
import { machineWords } from "./words";
import { VelmarrStatusHud } from "./VelmarrStatusHud";
import { VelmarrWorkOrders, workOrderModeLabel } from "./VelmarrWorkOrders";
import { forgetVelmarrPlace, openVelmarrThread, rememberOpenVelmarrThread } from "./velmarrPlace";
import { elapsedWords, transcriptRows, type TranscriptRow } from "./velmarrTranscript";
import { velmarrFailure } from "./velmarrWords";

function newUploadId(): string {
  return crypto.randomUUID();
}

function NewThreadForm({ onCreated }: { onCreated: (thread: VelmarrThread) => void }) {
  const [where, setWhere] = useState<"local" | "remote">("local");
  const [folder, setFolder] = useState("");
  const [host, setHost] = useState("");
  const [title, setTitle] = useState("");
  const [projects, setProjects] = useState<VelmarrProject[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const discover = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      const found = await discoverProjects(host);
      setHost(found.host);
      setProjects(found.projects);
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  }, [host]);

  const submit = useCallback(
    async (event: FormEvent) => {
      event.preventDefault();
      setBusy(true);
      setError(null);
      try {
        const created = await createThread({
          projectPath: folder,
          sourceHost: where === "remote" ? host : null,
          title: title.trim() === "" ? null : title,
        });
        setFolder("");
        setTitle("");
        onCreated(created);
      } catch (e) {
        setError(errorSentence(e));
      } finally {
        setBusy(false);
      }
    },
    [folder, host, title, where, onCreated],
  );

  return (
    <form id="velmarr-new-thread" onSubmit={submit} aria-busy={busy}>
      <h2>New thread</h2>
      <fieldset>
        <legend>Where the project is</legend>
        <label className="field field-check">
          <input type="radio" name="velmarr-where" id="velmarr-where-local" checked={where === "local"}
            onChange={() => setWhere("local")} /> This computer
        </label>
        <label className="field field-check">
          <input type="radio" name="velmarr-where" id="velmarr-where-remote" checked={where === "remote"}
            onChange={() => setWhere("remote")} /> Another computer over SSH
        </label>
      </fieldset>
      {where === "remote" && (
        <p>
          <label htmlFor="velmarr-host">Computer</label>
          <input id="velmarr-host" value={host} onChange={(e) => setHost(e.target.value)} placeholder="user@host" />
          <button type="button" id="velmarr-discover" disabled={busy} onClick={discover}>
            Discover projects
          </button>
        </p>
      )}
      {where === "remote" && projects !== null && (
        <ul id="velmarr-projects">
          {projects.length === 0 && <li>No projects were found in that computer's home folder.</li>}
          {projects.map((p) => (
            <li key={p.path}>
              <button type="button" onClick={() => setFolder(p.path)} title={p.path}>
                {p.name}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="field">
        <label htmlFor="velmarr-folder">Project folder</label>
        <input id="velmarr-folder" value={folder} onChange={(e) => setFolder(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor="velmarr-title">Title (optional)</label>
        <input id="velmarr-title" value={title} onChange={(e) => setTitle(e.target.value)} />
      </div>
      <button type="submit" id="velmarr-create" disabled={busy || folder.trim() === ""}>
        Create thread
      </button>
      {folder.trim() === "" && <p className="field-hint">Type the project folder to create a thread.</p>}
      {error !== null && <ErrorLine id="velmarr-create-error" className="form-error" sentence={error} />}
    </form>
  );
}

function ThreadRow({ thread, chosen, onChoose }: { thread: VelmarrThread; chosen: boolean; onChoose: () => void }) {
  return (
    <li className="velmarr-thread" data-session={thread.id} data-archived={thread.archivedAt !== null ? "true" : "false"}>
      <button type="button" aria-current={chosen ? "true" : undefined} onClick={onChoose}>
        <span className="velmarr-thread-title">{thread.title}</span>{" "}
        <span className={`velmarr-status velmarr-status-${thread.status}`}>{machineWords(thread.status, "Unknown")}</span>
        {thread.archivedAt !== null && <span className="velmarr-archived"> archived</span>}
      </button>
      {thread.lastLine !== null && <p className="velmarr-last-line">{thread.lastLine}</p>}
      <p className="velmarr-counts">
        {thread.queuedCount} queued · {thread.workOrderCount} work orders · {thread.backgroundJobCount} jobs
      </p>
    </li>
  );
}

// Who or what a conversation event is, in words: the kinds the core writes
// have their names; any other kind is shown as its own words.
const EVENT_LABELS: Readonly<Record<string, string>> = {
  user_message: "You",
  assistant_text: "Velmarr",
  thinking: "Thinking",
  turn_done: "Turn ended",
  tool_call: "Tool",
  command: "Command",
  diff: "Change",
  job: "Background job",
  model_switch: "Model",
  resource_pressure: "Resources",
  source: "Source",
  page: "Page",
};

export function eventLabel(kind: string): string {
  return EVENT_LABELS[kind] ?? machineWords(kind, "Event");
}

// One row of the conversation. Everything the core wrote is shown as text.
function TranscriptRowView({
  row,
  now,
  onRetry,
  onSaveReply,
}: {
  row: TranscriptRow;
  now: number;
  onRetry: (event: VelmarrEvent) => void;
  onSaveReply?: (event: VelmarrEvent) => void;
}) {
  switch (row.type) {
    case "command":
    case "tool":
    case "job":
      return <StepRow row={row} now={now} />;
    case "change": {
      const e = row.event;
      return (
        <li className="velmarr-event velmarr-event-diff">
          <span className="velmarr-event-kind" data-kind="diff">
            {eventLabel("diff")}
          </span>{" "}
          <div className="velmarr-event-body">
            <span className="velmarr-event-text">{e.file ?? "changed file"}</span>{" "}
            <span className="velmarr-diff-counts">
              +{e.additions ?? 0} −{e.deletions ?? 0}
            </span>
            {e.unified !== null && e.unified !== "" && (
              <details className="velmarr-step-details">
                <summary>Diff</summary>
                <pre className="velmarr-diff">{e.unified}</pre>
              </details>
            )}
          </div>
        </li>
      );
    }
    case "failed":
      return <FailedTurnRow event={row.event} onRetry={onRetry} />;
    default: {
      const e = row.event;
      return (
        <li className={`velmarr-event velmarr-event-${e.kind}`} data-streaming={e.streaming ? "true" : undefined}>
          <span className="velmarr-event-kind" data-kind={e.kind}>
            {eventLabel(e.kind)}
          </span>{" "}
          {isReply(e) ? (
            // Replies are Markdown, drawn as Ruvek's are (same renderer, code highlighting and copy buttons).
            <MarkdownText className="velmarr-event-text velmarr-reply" text={e.text} />
          ) : (
            <span className="velmarr-event-text">{e.text}</span>
          )}
          {isFinishedReply(e) && (
            <>
              {" "}
              <ReadAloudButton agentId="agent.velmarr" text={e.text} />
            </>
          )}
          {onSaveReply !== undefined && isFinishedReply(e) && (
            <>
              {" "}
              <button type="button" className="velmarr-save-plan" onClick={() => onSaveReply(e)}>
                Save as plan
              </button>
            </>
          )}
        </li>
      );
    }
  }
}

function isReply(e: VelmarrEvent): boolean {
  return e.kind === "assistant_text" || e.kind === "assistant_message";
}

// A reply of the assistant that is no longer being written.
function isFinishedReply(e: VelmarrEvent): boolean {
  return isReply(e) && !e.streaming && e.text.trim() !== "";
}

// A command, tool call or background job: what runs, whether it still does
// and for how long, its output under Details.
function StepRow({ row, now }: { row: Extract<TranscriptRow, { start: VelmarrEvent }>; now: number }) {
  const { start, end } = row;
  const running = end === null;
  const what =
    row.type === "command"
      ? start.command ?? "command"
      : row.type === "job"
        ? (end ?? start).text
        : start.title ?? start.tool ?? "tool";
  const finished = end ?? start;
  let state: string;
  if (running) state = "Running";
  else if (row.type === "job") state = machineWords(finished.status ?? "done", "Done");
  else if (finished.kind === "turn_done") state = "Ended with the turn";
  else if (finished.exitCode !== null) state = finished.exitCode === 0 ? "Done" : `Exit code ${finished.exitCode}`;
  else state = finished.status === "error" ? "Failed" : "Done";
  const took =
    row.type === "job" && !running && finished.durationMs !== null
      ? finished.durationMs
      : start.at === null
        ? null
        : (running ? now : (finished.at ?? now)) - start.at;
  const output = running ? null : row.type === "job" ? finished.output : finished.kind === "turn_done" ? null : finished.output;
  const detail = row.type === "tool" ? start.detail : null;
  return (
    <li className={`velmarr-event velmarr-event-${start.kind}`} data-running={running ? "true" : "false"}>
      <span className="velmarr-event-kind" data-kind={start.kind}>
        {eventLabel(start.kind)}
      </span>{" "}
      <div className="velmarr-event-body">
      {row.type === "command" ? (
        <code className="velmarr-event-text velmarr-command-line">{what}</code>
      ) : (
        <span className="velmarr-event-text">{what}</span>
      )}
      {row.type === "tool" && start.tool !== null && start.title !== null && start.title !== start.tool && (
        <span className="velmarr-tool-name"> ({start.tool})</span>
      )}{" "}
      <span className="velmarr-step-state">
        {running && <span className="velmarr-running-marker" aria-hidden="true">● </span>}
        {state}
        {took !== null && ` · ${elapsedWords(0, took)}`}
      </span>
      {((output !== null && output !== "") || (detail !== null && detail !== "")) && (
        <details className="velmarr-step-details">
          <summary>Details</summary>
          {detail !== null && detail !== "" && <pre className="velmarr-step-input">{detail}</pre>}
          {output !== null && output !== "" && <pre className="velmarr-step-output">{output}</pre>}
        </details>
      )}
      </div>
    </li>
  );
}

// A turn that failed: the core's sentence in plain words with its next step,
// the sentence itself under Details.
function FailedTurnRow({ event, onRetry }: { event: VelmarrEvent; onRetry: (event: VelmarrEvent) => void }) {
  const failure = velmarrFailure(event.text);
  const setUp = () => {
    const target = document.querySelector(".velmarr-runtimes") ?? document.querySelector(".velmarr-model-picker");
    target?.scrollIntoView({ block: "start" });
  };
  return (
    <li className="velmarr-event velmarr-event-turn_done velmarr-turn-failed" data-outcome="error">
      <span className="velmarr-event-kind" data-kind="turn_done">
        Turn failed
      </span>{" "}
      <div className="velmarr-event-body">
      <span className="velmarr-event-text velmarr-failure-plain">{failure.plain}</span>
      {failure.install !== null && (
        <p>
          <code className="velmarr-install-command">{failure.install}</code>
        </p>
      )}
      <p>
        {failure.step === "setup" ? (
          <button type="button" className="velmarr-failure-setup" onClick={setUp}>
            Set up runtimes
          </button>
        ) : (
          <button type="button" className="velmarr-failure-retry" onClick={() => onRetry(event)}>
            Retry
          </button>
        )}
      </p>
      {failure.plain !== event.text.trim() && (
        <details className="velmarr-step-details">
          <summary>Details</summary>
          <p className="velmarr-failure-original">{event.text}</p>
        </details>
      )}
      </div>
    </li>
  );
}

// How often a shown conversation asks for new events when no notice came;
// the core announces new events, so this only covers a notice that was lost.
const FALLBACK_POLL_MS = 15000;

function Transcript({
  sessionId,
  threadTitle,
  running,
  onActivity,
}: {
  sessionId: string;
  threadTitle: string;
  running: boolean;
  onActivity: () => void;
}) {
  const [events, setEvents] = useState<VelmarrEvent[]>([]);
  const [hasEarlier, setHasEarlier] = useState(false);
  const [contextStart, setContextStart] = useState<number | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retryError, setRetryError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // The newest event shown; a read asks for what follows it.
  const newest = useRef(0);
  const activity = useRef(onActivity);
  activity.current = onActivity;

  const load = useCallback(
    async (before: number | null) => {
      try {
        const page = await transcriptPage(sessionId, before);
        if (before === null) {
          newest.current = Math.max(newest.current, page.events.reduce((m, e) => Math.max(m, e.seq), 0));
          setContextStart(page.activeContextStartSeq);
        }
        setEvents((shown) => {
          if (before !== null) return [...page.events, ...shown];
          // Events that arrived while the page was read stay.
          const last = page.events.reduce((m, e) => Math.max(m, e.seq), 0);
          return [...page.events, ...shown.filter((e) => e.seq > last)];
        });
        setHasEarlier(page.hasEarlier);
        setLoaded(true);
      } catch (e) {
        setError(errorSentence(e));
      }
    },
    [sessionId],
  );
  useEffect(() => {
    setEvents([]);
    setLoaded(false);
    newest.current = 0;
    void load(null);
  }, [load]);
  useEffect(() => {
    let live = true;
    // One read at a time; a notice during a read asks for one more after it.
    let reading = false;
    let again = false;
    const read = () => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      again = false;
      eventsAfter(sessionId, newest.current)
        .then((fresh) => {
          if (!live) return;
          const after = fresh.filter((e) => e.seq > newest.current);
          if (after.length === 0) return;
          newest.current = after.reduce((m, e) => Math.max(m, e.seq), newest.current);
          setEvents((shown) => [...shown, ...after]);
          // The thread's status, queue and jobs are read again for what can
          // change them, not for every streamed piece of an answer.
          if (after.some((e) => !(e.kind === "assistant_text" && e.streaming))) activity.current();
        })
        .catch(() => {
          // The next notice or poll asks again; a lasting failure shows in the list.
        })
        .finally(() => {
          reading = false;
          if (again && live) read();
        });
    };
    let unlisten: () => void = () => {};
    try {
      unlisten = listen(SESSION_EVENTS_EVENT, (payload) => {
        const notice = sessionEventsNotice(payload);
        if (notice !== null && notice.sessionId === sessionId && notice.seq > newest.current) read();
      });
    } catch {
      // Without the bridge's events the poll below still follows the thread.
    }
    const timer = window.setInterval(read, FALLBACK_POLL_MS);
    return () => {
      live = false;
      unlisten();
      window.clearInterval(timer);
    };
  }, [sessionId]);

  const rows = transcriptRows(events);
  const stepRunning = rows.some((r) => "end" in r && r.end === null);
  // The elapsed time of what runs moves on each second.
  useEffect(() => {
    if (!running || !stepRunning) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running, stepRunning]);

  const retry = (failed: VelmarrEvent) => {
    // The message the failed turn answered: the last one said before it.
    const asked = [...events].reverse().find((e) => e.seq < failed.seq && e.kind === "user_message");
    if (asked === undefined) return;
    setRetryError(null);
    submitTurn(sessionId, asked.text, [], "queue", crypto.randomUUID()).then(
      () => activity.current(),
      (reason: unknown) => setRetryError(errorSentence(reason)),
    );
  };

  const [planNote, setPlanNote] = useState<{ ok: boolean; sentence: string } | null>(null);
  const saveReply = (reply: VelmarrEvent) => {
    setPlanNote(null);
    savePlan(planFromReply(sessionId, threadTitle, reply.text)).then(
      (plan) => setPlanNote({ ok: true, sentence: `Saved as plan “${plan.title}”.` }),
      (reason: unknown) => setPlanNote({ ok: false, sentence: errorSentence(reason) }),
    );
  };

  // The conversation holds its own height: new lines keep it at its end
  // unless the reader scrolled up to read earlier ones.
  const list = useRef<HTMLOListElement>(null);
  const atEnd = useRef(true);
  const followIfAtEnd = () => {
    const el = list.current;
    if (el !== null) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
  };
  useEffect(() => {
    const el = list.current;
    if (el !== null && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [rows]);

  return (
    <section
      className="velmarr-conversation"
      aria-labelledby="velmarr-transcript-title"
      aria-busy={!loaded && error === null}
    >
      <h3 id="velmarr-transcript-title" className="visually-hidden">
        Conversation
      </h3>
      {hasEarlier && (
        <button type="button" id="velmarr-earlier" onClick={() => void load(events[0]?.seq ?? null)}>
          Show earlier
        </button>
      )}
      {loaded && events.length === 0 && <p id="velmarr-transcript-empty">Nothing has been said in this thread yet.</p>}
      <ol id="velmarr-transcript" ref={list} onScroll={followIfAtEnd}>
        {rows.map((row) => (
          <Fragment key={row.key}>
            {row.key === contextStart && (
              <li id="velmarr-active-context" className="velmarr-context-marker">
                Active context starts here
              </li>
            )}
            <TranscriptRowView row={row} now={now} onRetry={retry} onSaveReply={saveReply} />
          </Fragment>
        ))}
      </ol>
      {planNote !== null && planNote.ok && <p id="velmarr-plan-saved">{planNote.sentence}</p>}
      {planNote !== null && !planNote.ok && (
        <ErrorLine id="velmarr-plan-error" className="form-error" sentence={planNote.sentence} />
      )}
      {retryError !== null && <ErrorLine id="velmarr-retry-error" className="form-error" sentence={retryError} />}
      {error !== null && <ErrorLine className="form-error" sentence={error} />}
    </section>
  );
}

function QueuePanel({ sessionId, version, onChanged }: { sessionId: string; version: number; onChanged: () => void }) {
  const [turns, setTurns] = useState<VelmarrQueuedTurn[] | null>(null);
  const [jobs, setJobs] = useState<VelmarrJob[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setTurns(await listQueuedTurns(sessionId));
      setJobs(await listJobs(sessionId));
    } catch (e) {
      setError(errorSentence(e));
    }
  }, [sessionId]);
  useEffect(() => {
    void reload();
  }, [reload, version]);
  const cancel = async (jobId: string) => {
    try {
      await cancelJob(sessionId, jobId);
      onChanged();
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const [editing, setEditing] = useState<{ requestId: string; value: string } | null>(null);
  const [ran, setRan] = useState<string | null>(null);
  const save = async () => {
    if (editing === null) return;
    try {
      await updateQueuedTurn(sessionId, editing.requestId, editing.value);
      setEditing(null);
      onChanged();
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const runNow = async (requestId: string) => {
    setError(null);
    setRan(null);
    try {
      const answer = await steerQueuedTurn(sessionId, requestId);
      setRan(answer.status);
      onChanged();
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const remove = async (requestId: string) => {
    try {
      await deleteQueuedTurn(sessionId, requestId);
      onChanged();
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const counted =
    turns === null || jobs === null
      ? error !== null
        ? "Could not be read"
        : "Reading…"
      : `${turns.length} queued · ${jobs.length} ${jobs.length === 1 ? "background job" : "background jobs"}` +
        (jobs.some((j) => j.status === "running") ? ", running" : "");
  return (
    <Fold id="velmarr-queue-fold" title="Queue and background jobs" level={3} summary={counted}>
      <section aria-labelledby="velmarr-queue-title" aria-busy={turns === null && error === null}>
        <h3 id="velmarr-queue-title">Queue</h3>
        {turns !== null && turns.length === 0 && <p id="velmarr-queue-empty">No queued instructions.</p>}
        <ol id="velmarr-queue">
          {(turns ?? []).map((t) => (
            <li key={t.requestId} data-request={t.requestId}>
              {editing?.requestId === t.requestId ? (
                <>
                  <input aria-label="Queued instruction" className="velmarr-queue-edit" value={editing.value}
                    onChange={(e) => setEditing({ requestId: t.requestId, value: e.target.value })} />
                  <button type="button" onClick={() => void save()}>
                    Save
                  </button>
                  <button type="button" onClick={() => setEditing(null)}>
                    Cancel edit
                  </button>
                </>
              ) : (
                <>
                  <span className="velmarr-queue-text">{t.text}</span>
                  {t.workOrderMode !== null && (
                    <span className="velmarr-work-order"> ({workOrderModeLabel(t.workOrderMode)})</span>
                  )}
                  <button type="button" onClick={() => setEditing({ requestId: t.requestId, value: t.text })}>
                    Edit
                  </button>
                </>
              )}
              <button type="button" className="velmarr-run-now" onClick={() => void runNow(t.requestId)}>
                Run now
              </button>
              <button type="button" onClick={() => void remove(t.requestId)}>
                Remove
              </button>
            </li>
          ))}
        </ol>
        {ran !== null && (
          <p id="velmarr-queue-result" data-result={ran}>
            {submissionSentence(ran)}
          </p>
        )}
      </section>
      <section aria-labelledby="velmarr-jobs-title" aria-busy={jobs === null && error === null}>
        <h3 id="velmarr-jobs-title">Background jobs</h3>
        {jobs !== null && jobs.length === 0 && <p id="velmarr-jobs-empty">No background jobs.</p>}
        <ul id="velmarr-jobs">
          {(jobs ?? []).map((j) => (
            <li key={j.id} className="velmarr-job" data-status={j.status}>
              {j.label}: <code>{j.command}</code> — {j.status}
              {j.exitCode !== null && ` (exit ${j.exitCode})`}
              {j.status === "running" && (
                <button type="button" className="velmarr-job-cancel" onClick={() => void cancel(j.id)}>
                  Cancel
                </button>
              )}
            </li>
          ))}
        </ul>
      </section>
      {error !== null && <ErrorLine className="form-error" sentence={error} />}
    </Fold>
  );
}

interface Chip {
  readonly key: string;
  readonly name: string;
  readonly sent: number;
  readonly total: number;
  readonly attachment: VelmarrAttachment | null;
  readonly preview: string | null;
}

// A turn carries at most this many attachments; the core refuses more with
// this sentence.
const ATTACHMENT_LIMIT = 20;
const ATTACHMENT_LIMIT_SENTENCE = "Velmarr accepts at most 20 attachments per turn.";

function Attachments({ onChange }: { onChange: (staged: VelmarrAttachment[]) => void }) {
  const [chips, setChips] = useState<Chip[]>([]);
  // The chips as last rendered, for a paste that adds several at once.
  const shown = useRef<Chip[]>([]);
  shown.current = chips;
  useEffect(() => {
    onChange(chips.flatMap((c) => (c.attachment === null ? [] : [c.attachment])));
  }, [chips, onChange]);
  const [error, setError] = useState<string | null>(null);
  const update = (key: string, change: Partial<Chip>) =>
    setChips((shown) => shown.map((c) => (c.key === key ? { ...c, ...change } : c)));

  const paste = useCallback(async (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = Array.from(event.clipboardData?.files ?? []);
    if (pasted.length === 0) return;
    event.preventDefault();
    const room = Math.max(ATTACHMENT_LIMIT - shown.current.length, 0);
    const files = pasted.slice(0, room);
    setError(files.length < pasted.length ? ATTACHMENT_LIMIT_SENTENCE : null);
    for (const file of files) {
      const key = newUploadId();
      const name = file.name === "" ? "pasted" : file.name;
      setChips((shown) => [...shown, { key, name, sent: 0, total: file.size, attachment: null, preview: null }]);
      try {
        const bytes = new Uint8Array(await file.arrayBuffer());
        const staged = await stagePasted(key, name, file.type === "" ? null : file.type, bytes, (sent) =>
          update(key, { sent }),
        );
        update(key, { attachment: staged, name: staged.name });
        const preview = await attachmentPreview(staged.path);
        update(key, { preview });
      } catch (e) {
        setChips((shown) => shown.filter((c) => c.key !== key));
        setError(errorSentence(e));
      }
    }
  }, []);

  const staged = chips.length;
  return (
    <Fold
      id="velmarr-attachments-fold"
      title="Attachments"
      titleId="velmarr-attachments-title"
      level={3}
      summary={
        staged === 0
          ? "Paste files or images to send with the next message"
          : `${staged} ${staged === 1 ? "file" : "files"} for the next message`
      }
    >
      <section aria-labelledby="velmarr-attachments-title">
        <label htmlFor="velmarr-composer">Paste files or images here</label>
        <textarea id="velmarr-composer" onPaste={(e) => void paste(e)} />
        <ul id="velmarr-chips">
          {chips.map((c) => (
            <li key={c.key} className="velmarr-chip" data-done={c.attachment !== null ? "true" : "false"}>
              <span className="velmarr-chip-name">{c.name}</span>
              {c.attachment === null && (
                <progress max={Math.max(c.total, 1)} value={c.sent} aria-label={`Sending ${c.name}`} />
              )}
              {c.preview !== null && <img className="velmarr-chip-preview" src={c.preview} alt={c.name} />}
              <button type="button" aria-label={`Remove ${c.name}`}
                onClick={() => setChips((shown) => shown.filter((x) => x.key !== c.key))}>
                ×
              </button>
            </li>
          ))}
        </ul>
        {error !== null && <ErrorLine id="velmarr-attach-error" className="form-error" sentence={error} />}
      </section>
    </Fold>
  );
}

// The persona's state for the thread and this computer's headroom, read
// again whenever the thread changes.
function Hud({ sessionId, version }: { sessionId: string; version: number }) {
  const [status, setStatus] = useState<VelmarrStatus | null>(null);
  const [headroom, setHeadroom] = useState<VelmarrHeadroom | null>(null);
  useEffect(() => {
    let live = true;
    readStatus(sessionId).then((s) => live && setStatus(s), () => undefined);
    readHeadroom().then((h) => live && setHeadroom(h), () => undefined);
    return () => {
      live = false;
    };
  }, [sessionId, version]);
  return (
    <p id="velmarr-hud" data-hud={status?.hud ?? ""}>
      {status !== null && (
        <span className="velmarr-hud-state">
          {status.hud} · {status.activeModelId}
          {status.pendingModelId !== null && ` → ${status.pendingModelId}`}
        </span>
      )}
      {headroom !== null && " · "}
      {headroom !== null && (
        <span className="velmarr-headroom" data-strained={headroom.strained ? "true" : "false"}>
          {headroom.detail}
        </span>
      )}
    </p>
  );
}

function OpenInWindow({ sessionId }: { sessionId: string }) {
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const open = async () => {
    setError(null);
    try {
      setResult(await openThreadWindow(sessionId));
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  return (
    <div className="velmarr-open-window">
      <button type="button" id="velmarr-open-window" onClick={() => void open()}>
        Open in a window
      </button>
      {result !== null && " "}
      {result !== null && (
        <span id="velmarr-window-result" data-action={result}>
          {result}
        </span>
      )}
      {error !== null && <ErrorLine id="velmarr-window-error" className="form-error" sentence={error} />}
    </div>
  );
}

export function ThreadDetail({
  thread,
  onChanged,
  inOwnWindow = false,
}: {
  thread: VelmarrThread;
  onChanged: (next: VelmarrThread | null) => void;
  inOwnWindow?: boolean;
}) {
  const [title, setTitle] = useState(thread.title);
  const [error, setError] = useState<string | null>(null);
  const [attachments, setAttachments] = useState<VelmarrAttachment[]>([]);
  const [version, setVersion] = useState(0);
  const changed = useCallback(() => {
    setVersion((v) => v + 1);
    onChanged(thread);
  }, [onChanged, thread]);
  useEffect(() => setTitle(thread.title), [thread.id, thread.title]);
  // A turn runs, or background jobs the thread rests on: Stop has work.
  const running = thread.status === "working" || thread.status === "resting";
  const act = async (work: () => Promise<VelmarrThread | null>) => {
    setError(null);
    try {
      onChanged(await work());
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const host = thread.sourceHost !== null ? `${thread.sourceHost}:` : "";
  const where = `${host}${thread.projectPath} · ${thread.runtime} · ${thread.modelId}`;
  const statusLine =
    machineWords(thread.status, "Unknown") +
    (thread.lastLine !== null
      ? ` — ${thread.status === "failed" ? velmarrFailure(thread.lastLine).plain : thread.lastLine}`
      : "");
  return (
    <section id="velmarr-thread" aria-labelledby="velmarr-thread-title" data-session={thread.id}>
      {/* The thread's heading, its actions and its state take a few short
          rows; the conversation has the height left above the composer. */}
      <div className="velmarr-thread-main">
        <div className="velmarr-thread-head">
          <div className="velmarr-thread-heading">
            <h2 id="velmarr-thread-title">{thread.title}</h2>
            <p className="velmarr-project" title={where}>
              {where}
            </p>
          </div>
          <div className="velmarr-thread-actions">
            <form
              id="velmarr-rename"
              onSubmit={(e) => {
                e.preventDefault();
                void act(() => renameThread(thread.id, title));
              }}
            >
              <label htmlFor="velmarr-rename-title">Thread name</label>
              <input id="velmarr-rename-title" value={title} onChange={(e) => setTitle(e.target.value)} />
              <button type="submit" id="velmarr-rename-save">
                Rename
              </button>
            </form>
            <span className="velmarr-thread-buttons">
              <button type="button" id="velmarr-archive"
                onClick={() => void act(() => setThreadArchived(thread.id, thread.archivedAt === null))}>
                {thread.archivedAt === null ? "Archive" : "Restore"}
              </button>{" "}
              <button type="button" id="velmarr-delete"
                onClick={() => void act(async () => {
                  await deleteThread(thread.id);
                  forgetVelmarrPlace(thread.id);
                  return null;
                })}>
                Delete
              </button>
            </span>
            {!inOwnWindow && <OpenInWindow sessionId={thread.id} />}
          </div>
          {error !== null && <ErrorLine id="velmarr-thread-error" className="form-error" sentence={error} />}
          <div className="velmarr-thread-state">
            <p id="velmarr-thread-status" data-status={thread.status} title={statusLine}>
              {statusLine}
            </p>
            <Hud sessionId={thread.id} version={version} />
          </div>
        </div>
        <Transcript sessionId={thread.id} threadTitle={thread.title} running={running} onActivity={changed} />
        <VelmarrComposer sessionId={thread.id} attachments={attachments} running={running}
          updatedAt={thread.updatedAt} onSent={changed} />
      </div>
      <QueuePanel sessionId={thread.id} version={version} onChanged={changed} />
      <VelmarrWorkOrders sessionId={thread.id} attachments={attachments} version={version} onSubmitted={changed} />
      <Fold id="velmarr-thread-model-fold" title="Model for this thread" level={3} summary={thread.modelId}>
        <VelmarrModelPicker sessionId={thread.id} currentModelId={thread.modelId} onChanged={changed} titled={false} />
      </Fold>
      <VelmarrStatusHud sessionId={thread.id} version={version} />
      <Attachments key={thread.id} onChange={setAttachments} />
    </section>
  );
}

export function VelmarrThreads() {
  const [threads, setThreads] = useState<VelmarrThread[] | null>(null);
  const [showArchived, setShowArchived] = useState(false);
  // The thread open when the user last left the area opens again.
  const [chosen, choose] = useState<string | null>(openVelmarrThread);
  const setChosen = useCallback((id: string | null) => {
    rememberOpenVelmarrThread(id);
    choose(id);
  }, []);
  const [error, setError] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      setThreads(await listThreads());
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const shown = (threads ?? []).filter((t) => showArchived || t.archivedAt === null);
  const current = (threads ?? []).find((t) => t.id === chosen) ?? null;

  return (
    <div className="velmarr-threads">
      <section aria-labelledby="velmarr-threads-title" aria-busy={threads === null && error === null}>
        <h2 id="velmarr-threads-title">Threads</h2>
        <label>
          <input type="checkbox" id="velmarr-show-archived" checked={showArchived}
            onChange={(e) => setShowArchived(e.target.checked)} /> Show archived threads
        </label>
        {threads !== null && shown.length === 0 && <p id="velmarr-threads-empty">No threads yet.</p>}
        <ul id="velmarr-thread-list">
          {shown.map((t) => (
            <ThreadRow key={t.id} thread={t} chosen={t.id === chosen} onChoose={() => setChosen(t.id)} />
          ))}
        </ul>
        {error !== null && <ErrorLine id="velmarr-threads-error" className="form-error" sentence={error} />}
      </section>
      <NewThreadForm
        onCreated={(t) => {
          setChosen(t.id);
          void reload();
        }}
      />
      {current !== null && (
        <ThreadDetail
          key={current.id}
          thread={current}
          onChanged={(next) => {
            if (next === null) setChosen(null);
            void reload();
          }}
        />
      )}
    </div>
  );
}
