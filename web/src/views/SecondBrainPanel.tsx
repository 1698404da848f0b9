import { useCallback, useEffect, useState } from "react";
import {
  appendNarrative,
  deleteAutomation,
  readRubric,
  readSecondBrain,
  runAutomation,
  saveAutomation,
  setAutomationEnabled,
  type AuditResult,
  type Automation,
  type AutomationRun,
  type Schedule,
  type SecondBrainSnapshot,
} from "../bridge/secondBrain";
import type { Fields } from "../bridge/shape";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { codeWords, localTime } from "./words";

// The audit's watcher state as a sentence; the code stays in data-status.
const WATCHER_WORDS: Readonly<Record<string, string>> = {
  starting: "Starting",
  watching: "Watching the vault for changes",
  "waiting for a vault": "Waiting for a vault folder to watch",
  ran: "Ran its audit",
  unavailable: "Not running",
};

const WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

interface Draft {
  automationId: string | null;
  name: string;
  kind: string;
  scheduleKind: Schedule["kind"];
  weekday: number;
  hour: number;
  minute: number;
  hours: number;
  enabled: boolean;
  catchUp: boolean;
}

const EMPTY_DRAFT: Draft = {
  automationId: null,
  name: "",
  kind: "audit",
  scheduleKind: "weekly",
  weekday: 0,
  hour: 9,
  minute: 0,
  hours: 6,
  enabled: true,
  catchUp: true,
};

function draftOf(a: Automation): Draft {
  const s = a.schedule;
  return {
    automationId: a.automationId,
    name: a.name,
    kind: a.kind,
    scheduleKind: s.kind,
    weekday: s.kind === "weekly" ? s.weekday : 0,
    hour: s.kind === "daily" || s.kind === "weekly" ? s.hour : 9,
    minute: s.kind === "manual" ? 0 : s.minute,
    hours: s.kind === "everyHours" ? s.hours : 6,
    enabled: a.enabled,
    catchUp: a.catchUp,
  };
}

function scheduleOf(d: Draft): Schedule {
  switch (d.scheduleKind) {
    case "manual":
      return { kind: "manual" };
    case "daily":
      return { kind: "daily", hour: d.hour, minute: d.minute };
    case "weekly":
      return { kind: "weekly", weekday: d.weekday, hour: d.hour, minute: d.minute };
    case "everyHours":
      return { kind: "everyHours", hours: d.hours, minute: d.minute };
  }
}

function NumberField({ id, label, value, onChange }: { id: string; label: string; value: number; onChange: (n: number) => void }) {
  return (
    <label htmlFor={id}>
      {label}
      <input id={id} type="number" min={0} value={value} onChange={(e) => onChange(Number(e.target.value))} />
    </label>
  );
}

function Editor({ draft, setDraft, onSave, busy }: { draft: Draft; setDraft: (d: Draft) => void; onSave: () => void; busy: boolean }) {
  return (
    <form
      className="second-brain-editor"
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      <h3>{draft.automationId === null ? "New automation" : `Edit ${draft.name}`}</h3>
      <label htmlFor="sb-name">
        Name
        <input id="sb-name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      </label>
      <label htmlFor="sb-kind">
        What it does
        <select id="sb-kind" value={draft.kind} onChange={(e) => setDraft({ ...draft, kind: e.target.value })}>
          <option value="audit">Audit the memory vault</option>
          <option value="conversation-review">Review phone conversations</option>
        </select>
      </label>
      <label htmlFor="sb-schedule">
        When
        <select
          id="sb-schedule"
          value={draft.scheduleKind}
          onChange={(e) => setDraft({ ...draft, scheduleKind: e.target.value as Schedule["kind"] })}
        >
          <option value="manual">Only when you ask</option>
          <option value="daily">Every day</option>
          <option value="weekly">Every week</option>
          <option value="everyHours">Every few hours</option>
        </select>
      </label>
      {draft.scheduleKind === "weekly" ? (
        <label htmlFor="sb-weekday">
          Day
          <select id="sb-weekday" value={draft.weekday} onChange={(e) => setDraft({ ...draft, weekday: Number(e.target.value) })}>
            {WEEKDAYS.map((d, i) => (
              <option key={d} value={i}>
                {d}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {draft.scheduleKind === "daily" || draft.scheduleKind === "weekly" ? (
        <NumberField id="sb-hour" label="Hour" value={draft.hour} onChange={(hour) => setDraft({ ...draft, hour })} />
      ) : null}
      {draft.scheduleKind === "everyHours" ? (
        <NumberField id="sb-hours" label="Every so many hours" value={draft.hours} onChange={(hours) => setDraft({ ...draft, hours })} />
      ) : null}
      {draft.scheduleKind !== "manual" ? (
        <NumberField id="sb-minute" label="Minute" value={draft.minute} onChange={(minute) => setDraft({ ...draft, minute })} />
      ) : null}
      <label htmlFor="sb-enabled">
        <input id="sb-enabled" type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
        Switched on
      </label>
      <label htmlFor="sb-catch-up">
        <input id="sb-catch-up" type="checkbox" checked={draft.catchUp} onChange={(e) => setDraft({ ...draft, catchUp: e.target.checked })} />
        Make up a missed run
      </label>
      <button type="submit" disabled={busy}>
        Save automation
      </button>
      {draft.automationId !== null ? (
        <button type="button" onClick={() => setDraft(EMPTY_DRAFT)}>
          New instead
        </button>
      ) : null}
    </form>
  );
}

function AuditView({ audit, onNarrative }: { audit: AuditResult; onNarrative: (text: string) => Promise<void> }) {
  const [narrative, setNarrative] = useState("");
  const [adding, setAdding] = useState(false);
  return (
    <section className="second-brain-audit" aria-label="Audit">
      <h3>
        <span id="second-brain-score">{audit.finalScore}</span> out of 100 · <span id="second-brain-stage">{audit.stage}</span>
      </h3>
      <p className="second-brain-summary">{audit.spokenSummary}</p>
      <table className="records second-brain-sections">
        <thead>
          <tr>
            <th scope="col">Area</th>
            <th scope="col">Score</th>
            <th scope="col">Cap</th>
          </tr>
        </thead>
        <tbody>
          {audit.sections.map((s) => (
            <tr key={s.id}>
              <td>{s.label}</td>
              <td>
                {s.subtotal} / {s.max}
              </td>
              <td>{s.capReason ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {audit.appliedCaps.length > 0 ? (
        <ul className="second-brain-caps">
          {audit.appliedCaps.map((c) => (
            <li key={c}>{c}</li>
          ))}
        </ul>
      ) : (
        <p className="second-brain-caps">No caps applied.</p>
      )}
      <table className="records second-brain-criteria">
        <thead>
          <tr>
            <th scope="col">ID</th>
            <th scope="col">Criterion</th>
            <th scope="col">State</th>
            <th scope="col">Evidence</th>
            <th scope="col">What would close it</th>
          </tr>
        </thead>
        <tbody>
          {audit.criteria.map((c) => (
            <tr key={c.id} data-criterion={c.id}>
              <td>{c.id}</td>
              <td>{c.label}</td>
              <td className="criterion-state">
                {c.state} · {c.points} / {c.max}
              </td>
              <td className="criterion-evidence">{c.evidence}</td>
              <td>{c.points < c.max ? c.fix : ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {audit.handoff !== null ? (
        <p className="second-brain-handoff">
          Next: <strong>{audit.handoff.criterionId} — {audit.handoff.label}</strong>. {audit.handoff.fix} {audit.handoff.acceptance}
        </p>
      ) : (
        <p className="second-brain-handoff">Nothing outstanding. Every criterion scored full marks.</p>
      )}
      {audit.narrativeDetail !== null ? <p className="second-brain-narrative-detail">{audit.narrativeDetail}</p> : null}
      <p className="second-brain-report">
        Report: <code>{audit.reportPath}</code>
      </p>
      <label htmlFor="sb-add-narrative">
        Narrative for this report
        <textarea id="sb-add-narrative" value={narrative} onChange={(e) => setNarrative(e.target.value)} />
      </label>
      <button
        type="button"
        id="sb-add-narrative-save"
        disabled={adding}
        onClick={async () => {
          setAdding(true);
          try {
            await onNarrative(narrative);
          } finally {
            setAdding(false);
          }
        }}
      >
        Add narrative
      </button>
    </section>
  );
}

function History({ runs }: { runs: readonly AutomationRun[] }) {
  if (runs.length === 0) return <p className="second-brain-history">No runs yet.</p>;
  return (
    <table className="records second-brain-history">
      <thead>
        <tr>
          <th scope="col">Started</th>
          <th scope="col">Automation</th>
          <th scope="col">Why</th>
          <th scope="col">Outcome</th>
          <th scope="col">Score</th>
          <th scope="col">Detail</th>
        </tr>
      </thead>
      <tbody>
        {runs.map((r) => (
          <tr key={r.runId}>
            <td>{localTime(r.startedAt)}</td>
            <td>{r.automationName}</td>
            <td>{r.trigger}</td>
            <td className="run-outcome">{r.outcome}</td>
            <td>{r.score ?? ""}</td>
            <td className="run-detail">{r.detail ?? ""}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function RubricView() {
  const [rubric, setRubric] = useState<Fields | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (rubric === null)
    return (
      <>
        <button
          type="button"
          onClick={async () => {
            try {
              setRubric(await readRubric());
            } catch (e) {
              setError(errorSentence(e));
            }
          }}
        >
          Show the rubric
        </button>
        {error !== null ? <ErrorLine className="second-brain-error" sentence={error} /> : null}
      </>
    );
  const criteria = Array.isArray(rubric.criteria) ? (rubric.criteria as Fields[]) : [];
  return (
    <section className="second-brain-rubric" aria-label="Rubric">
      <h3>{String(rubric.title ?? "")}</h3>
      <p>{String(rubric.attribution ?? "")}</p>
      <ul>
        {criteria.map((c) => (
          <li key={String(c.id)}>
            <strong>{String(c.id)}</strong> {String(c.label)}: {String(c.checks)}
          </li>
        ))}
      </ul>
    </section>
  );
}

/** The Scheduler area's second brain: status, automations, an editor, runs, the audit, history and the rubric. */
export function SecondBrainPanel() {
  const [snapshot, setSnapshot] = useState<SecondBrainSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft>(EMPTY_DRAFT);
  const [busy, setBusy] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  const [runNarrative, setRunNarrative] = useState("");
  const [audit, setAudit] = useState<AuditResult | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  const act = useCallback(async (work: () => Promise<SecondBrainSnapshot>) => {
    setBusy(true);
    setError(null);
    try {
      setSnapshot(await work());
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void act(readSecondBrain);
  }, [act]);

  const run = async (a: Automation) => {
    setRunning(a.automationId);
    setError(null);
    setNotice(null);
    try {
      const narrative = runNarrative.trim() === "" ? null : runNarrative;
      const result = await runAutomation(a.automationId, narrative);
      setSnapshot(result.snapshot);
      setAudit(result.audit);
      setNotice(result.run.detail);
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setRunning(null);
    }
  };

  return (
    <section className="second-brain" aria-labelledby="second-brain-title">
      <h2 id="second-brain-title">Second brain</h2>
      {snapshot !== null ? (
        <dl className="second-brain-status">
          <dt>Status</dt>
          <dd id="second-brain-worker" data-status={snapshot.workerStatus}>
            {codeWords(snapshot.workerStatus, WATCHER_WORDS)}
          </dd>
          <dt>Next wake</dt>
          <dd id="second-brain-next-wake">{localTime(snapshot.nextWakeAt, "Nothing scheduled")}</dd>
          <dt>Vault</dt>
          <dd id="second-brain-vault">{snapshot.vaultDetail}</dd>
        </dl>
      ) : null}
      {snapshot !== null ? (
        <details className="second-brain-codes">
          <summary>Details</summary>
          <p>
            Rubric version <code id="second-brain-rubric-version">{snapshot.rubricVersion}</code>
          </p>
        </details>
      ) : null}
      {error !== null ? <ErrorLine id="second-brain-error" className="second-brain-error" sentence={error} /> : null}
      {notice !== null ? <p id="second-brain-notice">{notice}</p> : null}
      {snapshot !== null ? (
        <table className="records second-brain-automations">
          <thead>
            <tr>
              <th scope="col">Automation</th>
              <th scope="col">When</th>
              <th scope="col">Last outcome</th>
              <th scope="col">Score</th>
              <th scope="col">Report</th>
              <th scope="col">Next run</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            {snapshot.automations.map((a) => (
              <tr key={a.automationId} data-automation={a.automationId}>
                <td className="automation-name">{a.name}</td>
                <td>
                  {a.scheduleLabel}
                  {a.enabled ? "" : " (switched off)"}
                  {a.catchUp ? "" : " (no catch-up)"}
                </td>
                <td className="automation-outcome">{a.lastOutcome ?? "Never run"}</td>
                <td>{a.lastScore ?? ""}</td>
                <td>{a.lastReportPath ?? ""}</td>
                <td>{localTime(a.nextRunAt)}</td>
                <td>
                  <button type="button" data-action="run" disabled={running !== null} onClick={() => void run(a)}>
                    {running === a.automationId ? "Running…" : "Run now"}
                  </button>
                  <button type="button" disabled={busy} onClick={() => void act(() => setAutomationEnabled(a.automationId, !a.enabled))}>
                    {a.enabled ? "Switch off" : "Switch on"}
                  </button>
                  <button type="button" onClick={() => setDraft(draftOf(a))}>
                    Edit
                  </button>
                  <button type="button" disabled={busy} onClick={() => void act(() => deleteAutomation(a.automationId))}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <label htmlFor="sb-run-narrative">
        Narrative for the next run (optional)
        <textarea id="sb-run-narrative" value={runNarrative} onChange={(e) => setRunNarrative(e.target.value)} />
      </label>
      <Editor
        draft={draft}
        setDraft={setDraft}
        busy={busy}
        onSave={() =>
          void act(async () => {
            const saved = await saveAutomation({
              automationId: draft.automationId,
              name: draft.name,
              kind: draft.kind,
              schedule: scheduleOf(draft),
              enabled: draft.enabled,
              catchUp: draft.catchUp,
            });
            setDraft(EMPTY_DRAFT);
            return saved;
          })
        }
      />
      {audit !== null ? (
        <AuditView
          audit={audit}
          onNarrative={async (text) => {
            setError(null);
            try {
              const path = await appendNarrative(audit.reportRelativePath, text);
              setNotice(`The narrative is in ${path}.`);
            } catch (e) {
              setError(errorSentence(e));
            }
          }}
        />
      ) : null}
      <h3>History</h3>
      {snapshot !== null ? <History runs={snapshot.runs} /> : null}
      <RubricView />
    </section>
  );
}
