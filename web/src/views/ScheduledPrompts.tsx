import { useCallback, useEffect, useRef, useState } from "react";
import { readRuvekRuntimeSnapshot, type RuvekConversationSummary } from "../bridge/ruvek";
import {
  cancelScheduleRun,
  createSchedule,
  deleteSchedule,
  readSchedulerSnapshot,
  retryScheduleRun,
  runScheduleNow,
  setScheduleState,
  updateSchedule,
  type ScheduleInput,
  type ScheduleRecord,
  type ScheduleRun,
  type SchedulerSnapshot,
} from "../bridge/scheduler";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import {
  capabilityWords,
  syncWords,
  clockText,
  describeRule,
  parseClock,
  repeatOf,
  ruleOf,
  WEEK_DAY_NAMES,
  WEEK_DAYS,
  type Repeat,
  type WeekDay,
} from "./repeatRule";
import { codeWords, localTime } from "./words";
import { stateWords } from "./stateWords";

// The scheduler's own state as a sentence; the code stays in data-status.
const SCHEDULER_WORDS: Readonly<Record<string, string>> = {
  starting: "Starting",
  ready: "Running: scheduled prompts start on time",
  error: "Stopped by an error (see Detail)",
  quarantined: "Paused: its records need repair (see Detail)",
};

/** How often the snapshot is read again while the area is shown. */
export const SCHEDULER_POLL_MS = 5000;

interface Draft {
  scheduleId: string | null;
  title: string;
  capability: string;
  conversationId: string;
  prompt: string;
  rrule: string;
  enabled: boolean;
  // The user chose to type the rule by hand (kept with the draft, so a new
  // form after a save starts from the picker again).
  ruleTyped: boolean;
}

const EMPTY_DRAFT: Draft = {
  scheduleId: null,
  title: "",
  capability: "ruvek.prompt",
  conversationId: "",
  prompt: "",
  rrule: "FREQ=DAILY;BYHOUR=8;BYMINUTE=30",
  enabled: true,
  ruleTyped: false,
};

function draftOf(s: ScheduleRecord): Draft {
  return {
    scheduleId: s.scheduleId,
    title: s.title,
    capability: s.capability,
    conversationId: s.conversationId ?? "",
    prompt: s.prompt ?? "",
    rrule: s.rrule,
    enabled: s.enabled,
    ruleTyped: repeatOf(s.rrule).kind === "custom",
  };
}

function inputOf(d: Draft): ScheduleInput {
  const isPrompt = d.capability === "ruvek.prompt";
  return {
    title: d.title,
    capability: d.capability,
    conversationId: isPrompt && d.conversationId !== "" ? d.conversationId : null,
    prompt: isPrompt && d.prompt !== "" ? d.prompt : null,
    rrule: d.rrule,
    timeZone: "Etc/UTC",
    enabled: d.enabled,
  };
}

/** A fresh key for one Run now click: letters, digits and dashes, 8 to 128 bytes. */
function newRunKey(): string {
  const random = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `run-now-${random}`;
}

/**
 * When a schedule runs: every day at, every week on, every N minutes, or a
 * rule typed by hand; the choice writes the stored rule, and the sentence
 * under it says what the rule means.
 */
function RepeatPicker({
  rule,
  typing,
  onRule,
  onTyping,
}: {
  rule: string;
  typing: boolean;
  onRule: (rule: string, typing?: boolean) => void;
  onTyping: (typing: boolean) => void;
}) {
  const repeat = repeatOf(rule);
  // Picking "another rule" keeps the current one for editing by hand.
  const kind = typing || repeat.kind === "custom" ? "custom" : repeat.kind;
  const setTyping = onTyping;
  const at = repeat.kind === "daily" || repeat.kind === "weekly" ? { hour: repeat.hour, minute: repeat.minute } : { hour: 8, minute: 30 };
  const set = (next: Repeat, stillTyping = typing) => onRule(ruleOf(next), stillTyping);
  const choose = (value: string) => {
    if (value === "custom") setTyping(true);
    if (value === "daily") set({ kind: "daily", ...at }, false);
    if (value === "weekly") set({ kind: "weekly", day: repeat.kind === "weekly" ? repeat.day : "MO", ...at }, false);
    if (value === "minutes") set({ kind: "minutes", every: repeat.kind === "minutes" ? repeat.every : 30 }, false);
  };
  const time = (text: string) => {
    const parsed = parseClock(text);
    if (parsed === null) return;
    if (repeat.kind === "weekly") set({ ...repeat, ...parsed });
    else set({ kind: "daily", ...parsed });
  };
  return (
    <fieldset className="schedule-repeat">
      <legend>Repeat</legend>
      <label htmlFor="schedule-repeat">
        Runs
        <select id="schedule-repeat" value={kind} onChange={(e) => choose(e.target.value)}>
          <option value="daily">Every day at</option>
          <option value="weekly">Every week on</option>
          <option value="minutes">Every few minutes</option>
          <option value="custom">Another rule (RFC 5545)</option>
        </select>
      </label>
      {kind === "weekly" && repeat.kind === "weekly" && (
        <label htmlFor="schedule-weekday">
          Day
          <select id="schedule-weekday" value={repeat.day} onChange={(e) => set({ ...repeat, day: e.target.value as WeekDay })}>
            {WEEK_DAYS.map((d) => (
              <option key={d} value={d}>
                {WEEK_DAY_NAMES[d]}
              </option>
            ))}
          </select>
        </label>
      )}
      {(kind === "daily" || kind === "weekly") && (
        <label htmlFor="schedule-time">
          Time (UTC)
          <input id="schedule-time" type="time" value={clockText(at.hour, at.minute)} onChange={(e) => time(e.target.value)} />
        </label>
      )}
      {kind === "minutes" && repeat.kind === "minutes" && (
        <label htmlFor="schedule-minutes">
          Every how many minutes
          <input
            id="schedule-minutes"
            type="number"
            min={1}
            max={1440}
            value={repeat.every}
            onChange={(e) => {
              const every = Number(e.target.value);
              if (Number.isInteger(every) && every >= 1 && every <= 1440) set({ kind: "minutes", every });
            }}
          />
        </label>
      )}
      {kind === "custom" && (
        <label htmlFor="schedule-rule">
          Rule
          <input id="schedule-rule" value={rule} onChange={(e) => onRule(e.target.value)} />
        </label>
      )}
      <p className="schedule-repeat-words" id="schedule-repeat-words">
        {describeRule(rule)}
      </p>
    </fieldset>
  );
}

/**
 * The conversations a schedule can send to, each told apart: titles that
 * repeat (several conversations still named "New Ruvek conversation") get
 * the time of their last message, or of their creation.
 */
export function conversationChoices(
  conversations: readonly RuvekConversationSummary[],
): { conversationId: string; label: string }[] {
  const count = new Map<string, number>();
  for (const c of conversations) count.set(c.title, (count.get(c.title) ?? 0) + 1);
  return conversations.map((c) => {
    if ((count.get(c.title) ?? 0) < 2) return { conversationId: c.conversationId, label: c.title };
    const when = (c.lastMessageAt ?? c.createdAt).replace("T", " ").replace(/:\d\d(\.\d+)?Z$/, " UTC");
    return { conversationId: c.conversationId, label: `${c.title} · ${when}` };
  });
}

function ScheduleForm({
  draft,
  setDraft,
  snapshot,
  conversations,
  busy,
  onSave,
  saveError,
}: {
  draft: Draft;
  setDraft: (d: Draft) => void;
  snapshot: SchedulerSnapshot;
  conversations: readonly RuvekConversationSummary[];
  busy: boolean;
  onSave: () => void;
  /** The refusal of the last save, said beside its button. */
  saveError: string | null;
}) {
  const isPrompt = draft.capability === "ruvek.prompt";
  return (
    <form
      className="schedule-editor"
      aria-label="Schedule"
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      <h3>{draft.scheduleId === null ? "New scheduled prompt" : `Edit ${draft.title}`}</h3>
      <label htmlFor="schedule-title">
        Title
        <input id="schedule-title" value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
      </label>
      <label htmlFor="schedule-capability">
        What it does
        <select id="schedule-capability" value={draft.capability} onChange={(e) => setDraft({ ...draft, capability: e.target.value })}>
          {snapshot.supportedCapabilities.map((c) => (
            <option key={c} value={c}>
              {capabilityWords(c)}
            </option>
          ))}
          {snapshot.blockedCapabilities.map((c) => (
            <option key={c} value={c}>
              {capabilityWords(c)} (stored, not run on this desktop)
            </option>
          ))}
        </select>
      </label>
      {isPrompt ? (
        <>
          <label htmlFor="schedule-conversation">
            Conversation
            <select
              id="schedule-conversation"
              value={draft.conversationId}
              onChange={(e) => setDraft({ ...draft, conversationId: e.target.value })}
            >
              <option value="">Choose a Ruvek conversation</option>
              {conversationChoices(conversations).map((c) => (
                <option key={c.conversationId} value={c.conversationId}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          <label htmlFor="schedule-prompt">
            Prompt
            <textarea id="schedule-prompt" value={draft.prompt} onChange={(e) => setDraft({ ...draft, prompt: e.target.value })} />
          </label>
        </>
      ) : null}
      <RepeatPicker
        rule={draft.rrule}
        typing={draft.ruleTyped}
        onRule={(rrule, typed) => setDraft({ ...draft, rrule, ruleTyped: typed ?? draft.ruleTyped })}
        onTyping={(ruleTyped) => setDraft({ ...draft, ruleTyped })}
      />
      <label htmlFor="schedule-enabled">
        <input id="schedule-enabled" type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
        Enabled
      </label>
      <button type="submit" disabled={busy}>
        Save schedule
      </button>
      {draft.scheduleId !== null ? (
        <button type="button" onClick={() => setDraft(EMPTY_DRAFT)}>
          New instead
        </button>
      ) : null}
      {saveError !== null ? <ErrorLine id="schedule-save-error" className="form-error" sentence={saveError} reveal /> : null}
    </form>
  );
}

export function ScheduledPrompts() {
  const [snapshot, setSnapshot] = useState<SchedulerSnapshot | null>(null);
  const [conversations, setConversations] = useState<readonly RuvekConversationSummary[]>([]);
  const [error, setError] = useState<string | null>(null);
  // A save's refusal is said beside Save schedule, not at the top of the
  // area, where the click would seem to do nothing.
  const [saveError, setSaveError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft>(EMPTY_DRAFT);
  const [busy, setBusy] = useState(false);
  // The key of a Run now request still in flight, per schedule: a second
  // click meanwhile sends the same key, so it queues no second run.
  const runKeys = useRef(new Map<string, string>());

  const refresh = useCallback(async () => {
    try {
      setSnapshot(await readSchedulerSnapshot());
    } catch (e) {
      setError(errorSentence(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
    readRuvekRuntimeSnapshot()
      .then((s) => setConversations(s.conversations))
      .catch(() => setConversations([]));
    const timer = setInterval(() => void refresh(), SCHEDULER_POLL_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await refresh();
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    setSaveError(null);
    setBusy(true);
    try {
      const input = inputOf(draft);
      await (draft.scheduleId === null ? createSchedule(input) : updateSchedule(draft.scheduleId, input));
      setDraft(EMPTY_DRAFT);
      await refresh();
    } catch (e) {
      setSaveError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };

  const runNow = async (s: ScheduleRecord) => {
    let key = runKeys.current.get(s.scheduleId);
    if (key === undefined) {
      key = newRunKey();
      runKeys.current.set(s.scheduleId, key);
    }
    setError(null);
    try {
      await runScheduleNow(s.scheduleId, key);
      await refresh();
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      runKeys.current.delete(s.scheduleId);
    }
  };

  const titles = new Map((snapshot?.schedules ?? []).map((s) => [s.scheduleId, s.title]));

  return (
    <section className="scheduled-prompts" aria-labelledby="scheduled-prompts-title">
      <h2 id="scheduled-prompts-title">Scheduled prompts</h2>
      {snapshot !== null ? (
        <dl className="scheduler-status">
          <dt>Scheduler</dt>
          <dd id="scheduler-worker" data-status={snapshot.workerStatus}>
            {codeWords(snapshot.workerStatus, SCHEDULER_WORDS)}
          </dd>
          <dt>Detail</dt>
          <dd id="scheduler-detail">{snapshot.workerDetail}</dd>
          <dt>Next wake</dt>
          <dd id="scheduler-next-wake">{localTime(snapshot.nextWakeAt, "Nothing scheduled")}</dd>
          <dt>Counts</dt>
          <dd id="scheduler-counts">
            {snapshot.activeScheduleCount} active, {snapshot.dueScheduleCount} due, {snapshot.failedRunCount} failed
          </dd>
        </dl>
      ) : null}
      {error !== null ? <ErrorLine id="scheduler-error" className="scheduler-error" sentence={error} /> : null}
      {snapshot !== null && snapshot.activeAccount ? (
        <>
          <table className="records schedules">
            <thead>
              <tr>
                <th scope="col">Schedule</th>
                <th scope="col">Rule</th>
                <th scope="col">State</th>
                <th scope="col">Next run</th>
                <th scope="col">Last run</th>
                <th scope="col">Actions</th>
              </tr>
            </thead>
            <tbody>
              {snapshot.schedules.map((s) => (
                <tr key={s.scheduleId} data-schedule={s.scheduleId}>
                  <td className="schedule-title">
                    {s.title}
                    {s.source === "ondova" ? <span className="schedule-source"> (from the phone, read-only)</span> : null}
                  </td>
                  <td title={s.rrule}>{describeRule(s.rrule)}</td>
                  <td className="schedule-state" data-state={s.state}>
                    {stateWords(s.state)}
                    {s.blockedReason !== null ? <span className="schedule-reason"> {s.blockedReason}</span> : null}
                  </td>
                  <td>{localTime(s.nextRunAt)}</td>
                  <td>{localTime(s.lastRunAt)}</td>
                  <td>
                    {s.source === "desktop" ? (
                      <>
                        <button type="button" data-action="run-now" onClick={() => void runNow(s)}>
                          Run now
                        </button>
                        <button type="button" disabled={busy} onClick={() => void act(() => setScheduleState(s.scheduleId, !s.enabled))}>
                          {s.enabled ? "Disable" : "Enable"}
                        </button>
                        <button type="button" onClick={() => setDraft(draftOf(s))}>
                          Edit
                        </button>
                        <button type="button" data-action="delete" disabled={busy} onClick={() => void act(() => deleteSchedule(s.scheduleId))}>
                          Delete
                        </button>
                      </>
                    ) : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {snapshot.schedules.length === 0 ? <p className="schedules-empty">No scheduled prompts yet.</p> : null}
          <ScheduleForm draft={draft} setDraft={setDraft} snapshot={snapshot} conversations={conversations} busy={busy} onSave={() => void save()} saveError={saveError} />
          <h3>Runs</h3>
          <table className="records schedule-runs">
            <thead>
              <tr>
                <th scope="col">Schedule</th>
                <th scope="col">Trigger</th>
                <th scope="col">For</th>
                <th scope="col">Status</th>
                <th scope="col">Message</th>
                <th scope="col">Sync</th>
                <th scope="col">Actions</th>
              </tr>
            </thead>
            <tbody>
              {snapshot.runs.map((r: ScheduleRun) => (
                <tr key={r.runId} data-run={r.runId}>
                  <td>{titles.get(r.scheduleId) ?? r.scheduleId}</td>
                  <td data-state={r.trigger}>
                    {stateWords(r.trigger)}
                    {r.attempt > 1 ? ` (attempt ${r.attempt})` : ""}
                  </td>
                  <td>{localTime(r.scheduledFor)}</td>
                  <td className="run-status" data-state={r.status}>
                    {stateWords(r.status)}
                  </td>
                  <td>
                    <span className="run-message">{r.errorMessage ?? ""}</span>
                    {/* The failure's code is for a report, not for reading. */}
                    {r.errorCode !== null && r.errorCode !== "" && (
                      <details className="run-codes">
                        <summary>Details</summary>
                        <code className="run-code">{r.errorCode}</code>
                      </details>
                    )}
                  </td>
                  <td className="run-sync" data-state={r.syncStatus}>
                    {syncWords(r.syncStatus)}
                  </td>
                  <td>
                    {r.status === "failed" || r.status === "cancelled" || r.status === "quarantined" ? (
                      <button type="button" disabled={busy} onClick={() => void act(() => retryScheduleRun(r.runId))}>
                        Retry
                      </button>
                    ) : null}
                    {r.status === "queued" || r.status === "running" || r.status === "cancelling" ? (
                      <button type="button" onClick={() => void act(() => cancelScheduleRun(r.runId))}>
                        Cancel
                      </button>
                    ) : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      ) : null}
    </section>
  );
}
