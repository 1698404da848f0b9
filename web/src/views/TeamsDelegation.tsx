// The teams of the account and their delegated work: each team with its
// status line and seats (a badge with the seat's state, its reason and
// elapsed time), a form per seat that dispatches a task or runs it and waits,
// the seats' snapshots as plain text, a form for a new team, and the attempt
// evidence with a review form. Progress events move a badge at once; the
// document is then read again, since events may arrive out of order.
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { errorSentence, listen } from "../bridge/talix";
import { readTeamsState, saveTeamsState, teamModelCatalog, teamsNow, type TeamsDocument } from "../bridge/teams";
import { readModels } from "../bridge/velmarrBackends";
import {
  CONSENT_MESSAGE_START,
  DELEGATION_PROGRESS_EVENT,
  DIFFICULTIES,
  RUNTIME_KINDS,
  VERDICTS,
  dispatchTeamTasks,
  elapsedSeconds,
  executeTeamTask,
  parseProgress,
  readTeamPerformance,
  reviewTeamAttempt,
  runtimeName,
  seatRequest,
  teamsOf,
  withHostAcknowledgment,
  withNewTeam,
  type Attempt,
  type Delegation,
  type Seat,
  type Snapshot,
  type Team,
} from "../bridge/teamsDelegation";
import { ErrorLine, plainTeamsError } from "./errorLine";

/**
 * Who reviewed an attempt: the core records the person who reviews here by
 * the account ("human:account.7"), and only the account's owner reviews
 * its attempts, so that reads "you"; another reviewer by its name.
 */
export function reviewerWords(reviewerId: string): string {
  if (/^human:account\.\d+$/.test(reviewerId)) return "you";
  const agent = /^agent:(.+)$/.exec(reviewerId);
  return agent !== null ? agent[1]! : reviewerId;
}

type Load<T> = { state: "reading" } | { state: "read"; value: T } | { state: "failed"; sentence: string };

function freshId(prefix: string): string {
  const random = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `${prefix}.${random}`;
}

/** The current time, renewed every second while `active`. */
function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

/** Whether any seat's elapsed time is still moving: a delegation started and not finished. */
function anyElapsedMoving(read: TeamsDocument | null): boolean {
  if (read === null) return false;
  try {
    return teamsOf(read).some((team) => team.delegations.some((d) => d.startedAt !== null && d.finishedAt === null));
  } catch {
    return false;
  }
}

// The states of a delegation that ended without leaving a result of its own.
const ENDED_WITHOUT_RESULT: ReadonlySet<string> = new Set(["blocked", "failed", "cancelled"]);

function SnapshotText({ snapshot }: { snapshot: Snapshot }) {
  // Plain text only: a locator is shown, never opened.
  return (
    <div className="team-snapshot" data-snapshot-id={snapshot.snapshotId} data-agent-id={snapshot.agentId}>
      <p className="snapshot-status">{snapshot.status ?? "no verdict"}</p>
      <p className="snapshot-outcome">{snapshot.outcome}</p>
      {snapshot.keyFindings.length > 0 && (
        <ul className="snapshot-findings">
          {snapshot.keyFindings.map((f, i) => (
            <li key={i}>{f}</li>
          ))}
        </ul>
      )}
      {snapshot.openQuestions.length > 0 && (
        <ul className="snapshot-questions">
          {snapshot.openQuestions.map((q, i) => (
            <li key={i}>{q}</li>
          ))}
        </ul>
      )}
      {snapshot.receipts.length > 0 && (
        <ul className="snapshot-receipts">
          {snapshot.receipts.map((r) => (
            <li key={r.receiptId}>
              {`${r.kind}: ${r.label}${r.locator === null ? "" : ` (${r.locator})`}`}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

interface SeatProps {
  team: Team;
  seat: Seat;
  delegation: Delegation | undefined;
  shownState: string | undefined;
  ledgerError: string | undefined;
  now: number;
  onDocument: (document: TeamsDocument) => void;
  onFinished: () => void;
  /** Told when a run this row started begins and ends. */
  onRunning: (running: boolean) => void;
  document: TeamsDocument;
}

// Why a seat stopped: the plain sentence first where the core's words are
// its own terms ("typed snapshot"), the core's sentence under Details.
function SeatReason({ reason }: { reason: string }) {
  const plain = plainTeamsError(reason);
  if (plain === null) return <p className="seat-reason">{reason}</p>;
  return (
    <div className="seat-reason">
      <p className="error-plain">{plain}</p>
      <details className="error-details">
        <summary>Details</summary>
        <p className="error-original">{reason}</p>
      </details>
    </div>
  );
}

function SeatRow({ team, seat, delegation, shownState, ledgerError, now, onDocument, onFinished, onRunning, document }: SeatProps) {
  const [form, setForm] = useState({ instruction: "", workingDirectory: "", sshHost: "", difficulty: "unspecified" });
  const [busy, setBusy] = useState(false);
  const [sentence, setSentence] = useState<string | null>(null);
  const [waited, setWaited] = useState<Snapshot | null>(null);
  // A run this row started is running until it answers, whatever the last
  // run left in the document.
  const state = busy ? "running" : (shownState ?? delegation?.state ?? "idle");
  const elapsed = elapsedSeconds(delegation?.startedAt ?? null, delegation?.finishedAt ?? null, now);
  const consentHost = sentence !== null && sentence.startsWith(CONSENT_MESSAGE_START) ? form.sshHost.trim() : null;

  const run = (wait: boolean) => {
    setBusy(true);
    onRunning(true);
    setSentence(null);
    setWaited(null);
    const request = seatRequest(team, seat, form, freshId("task"));
    const done = wait
      ? executeTeamTask(request).then((snapshot) => {
          setWaited(snapshot);
          onFinished();
        })
      : // Painted at once: a fast seat's first event may follow within the same frame, and each
        // state the seat passes through is shown.
        dispatchTeamTasks([request]).then((value) => flushSync(() => onDocument(value)));
    done.then(
      () => {
        setBusy(false);
        onRunning(false);
      },
      (error: unknown) => {
        setBusy(false);
        onRunning(false);
        setSentence(errorSentence(error));
        onFinished();
      },
    );
  };
  const acknowledge = () => {
    setBusy(true);
    saveTeamsState(withHostAcknowledgment(document, consentHost, teamsNow())).then(
      (value) => {
        setBusy(false);
        setSentence(null);
        onDocument(value);
      },
      (error: unknown) => {
        setBusy(false);
        setSentence(errorSentence(error));
      },
    );
  };

  return (
    <li className="seat" data-agent-id={seat.agentId}>
      <span className="seat-name">{seat.name}</span>{" "}
      <span className="seat-runtime">{`${seat.runtimeLabel} · ${seat.modelId}`}</span>{" "}
      <span className="seat-badge" data-state={state}>
        {state}
      </span>
      {elapsed !== null && <span className="seat-elapsed">{` ${elapsed} s`}</span>}
      {/* The reason is said once: not again when the run's own refusal below says it. */}
      {state === "blocked" && delegation?.blockedReason && delegation.blockedReason !== sentence && (
        <SeatReason reason={delegation.blockedReason} />
      )}
      {ledgerError !== undefined && <p className="seat-ledger-error">{ledgerError}</p>}
      <form className="seat-dispatch" onSubmit={(e) => e.preventDefault()}>
        <label>
          Instruction
          <textarea
            name="instruction"
            value={form.instruction}
            onChange={(e) => setForm({ ...form, instruction: e.target.value })}
          />
        </label>
        <label>
          Folder
          <input
            name="workingDirectory"
            value={form.workingDirectory}
            onChange={(e) => setForm({ ...form, workingDirectory: e.target.value })}
          />
        </label>
        <label>
          SSH host
          <input name="sshHost" value={form.sshHost} onChange={(e) => setForm({ ...form, sshHost: e.target.value })} />
        </label>
        <label>
          Difficulty
          <select name="difficulty" value={form.difficulty} onChange={(e) => setForm({ ...form, difficulty: e.target.value })}>
            {DIFFICULTIES.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="seat-dispatch-button" disabled={busy} onClick={() => run(false)}>
          Dispatch
        </button>
        <button type="button" className="seat-run-button" disabled={busy} onClick={() => run(true)}>
          Run and wait
        </button>
      </form>
      {sentence !== null && <ErrorLine className="seat-error teams-error" sentence={sentence} />}
      {consentHost !== null && (
        <button type="button" className="seat-acknowledge" disabled={busy} onClick={acknowledge}>
          {consentHost === "" ? "Acknowledge this computer" : `Acknowledge ${consentHost}`}
        </button>
      )}
      {/* Once the document holds the snapshot the team's list shows it; shown here until then. */}
      {waited !== null && !team.snapshots.some((s) => s.snapshotId === waited.snapshotId) && (
        <SnapshotText snapshot={waited} />
      )}
    </li>
  );
}

type RuntimeModel = { id: string; label: string; runtime: string };

/** The models each runtime offers: Velmarr's catalog and the installed Codex's own list. */
function useRuntimeModels(wanted: boolean): RuntimeModel[] {
  const [models, setModels] = useState<RuntimeModel[]>([]);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    Promise.allSettled([readModels(), teamModelCatalog()]).then(([velmarr, codex]) => {
      if (!live) return;
      const all: RuntimeModel[] = velmarr.status === "fulfilled" ? velmarr.value.map((m) => ({ ...m })) : [];
      if (codex.status === "fulfilled")
        for (const m of codex.value.models)
          if (!all.some((known) => known.runtime === "codex" && known.id === m.id)) all.push({ id: m.id, label: m.label, runtime: "codex" });
      setModels(all);
    });
    return () => {
      live = false;
    };
  }, [wanted]);
  return models;
}

const OUTCOME_LABELS: Readonly<Record<string, string>> = {
  candidate: "Finished, waiting for your review",
  failed: "Failed",
  unknown: "Ended without a result it could read",
  interrupted: "Interrupted",
};

/** What an attempt came to, in words. */
export function attemptLabel(outcome: string | null): string {
  return outcome === null ? "Running" : (OUTCOME_LABELS[outcome] ?? outcome);
}

const DEFAULT_ROLE = "Builder";

function NewTeamForm({ document, onDocument }: { document: TeamsDocument; onDocument: (d: TeamsDocument) => void }) {
  const [open, setOpen] = useState(false);
  // The role starts empty with "Builder" as its placeholder, and is
  // "Builder" when left empty: typing replaces it, never appends to it.
  const [form, setForm] = useState({ name: "", seatName: "", runtimeKind: "claude-code", modelId: "", roleTitle: "" });
  const [busy, setBusy] = useState(false);
  const [sentence, setSentence] = useState<string | null>(null);
  const models = useRuntimeModels(open);
  const offered = models.filter((m) => m.runtime === form.runtimeKind);
  // The first model the runtime offers stands chosen until the user picks another.
  useEffect(() => {
    if (offered.length > 0 && !offered.some((m) => m.id === form.modelId)) setForm((f) => ({ ...f, modelId: offered[0]!.id }));
  }, [offered, form.modelId]);
  if (!open) {
    return (
      <button type="button" id="teams-new-team" onClick={() => setOpen(true)}>
        New team
      </button>
    );
  }
  const create = () => {
    setBusy(true);
    setSentence(null);
    const chosen = { ...form, roleTitle: form.roleTitle.trim() === "" ? DEFAULT_ROLE : form.roleTitle };
    const state = withNewTeam(document, chosen, { teamId: freshId("team"), agentId: freshId("seat") }, teamsNow());
    saveTeamsState(state).then(
      (value) => {
        setBusy(false);
        setOpen(false);
        onDocument(value);
      },
      (error: unknown) => {
        setBusy(false);
        setSentence(errorSentence(error));
      },
    );
  };
  const field = (name: keyof typeof form, label: string, placeholder?: string) => (
    <label>
      {label}
      <input
        name={name}
        value={form[name]}
        placeholder={placeholder}
        onChange={(e) => setForm({ ...form, [name]: e.target.value })}
      />
    </label>
  );
  return (
    <form id="teams-new-team-form" onSubmit={(e) => e.preventDefault()}>
      {field("name", "Team name")}
      {field("seatName", "Seat name")}
      {field("roleTitle", "Role", DEFAULT_ROLE)}
      <label>
        Runtime
        <select name="runtimeKind" value={form.runtimeKind} onChange={(e) => setForm({ ...form, runtimeKind: e.target.value })}>
          {RUNTIME_KINDS.map((k) => (
            <option key={k} value={k}>
              {runtimeName(k)}
            </option>
          ))}
        </select>
      </label>
      {offered.length > 0 ? (
        <label>
          Model
          <select name="modelId" value={form.modelId} onChange={(e) => setForm({ ...form, modelId: e.target.value })}>
            {offered.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label === m.id ? m.id : `${m.label} (${m.id})`}
              </option>
            ))}
          </select>
        </label>
      ) : (
        field("modelId", "Model id")
      )}
      <button
        type="button"
        id="teams-create-team"
        disabled={busy || form.name.trim() === "" || form.seatName.trim() === "" || form.modelId.trim() === ""}
        onClick={create}
      >
        Create team
      </button>
      {(form.name.trim() === "" || form.seatName.trim() === "" || form.modelId.trim() === "") && (
        <p className="teams-new-team-hint">Name the team and its seat{offered.length > 0 ? "" : ", and type the model id"} to create it.</p>
      )}
      {sentence !== null && <ErrorLine id="teams-new-team-error" className="teams-error" sentence={sentence} />}
    </form>
  );
}

function ReviewForm({ attempt, onAttempts }: { attempt: Attempt; onAttempts: (a: Attempt[]) => void }) {
  const [verdict, setVerdict] = useState<string>("accepted");
  const [evidence, setEvidence] = useState("");
  const [authored, setAuthored] = useState(false);
  const [sentence, setSentence] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const record = () => {
    setBusy(true);
    setSentence(null);
    const last = attempt.reviews.at(-1)?.reviewId ?? null;
    reviewTeamAttempt({
      attemptId: attempt.attemptId,
      verdict,
      evidence: evidence.split("\n").filter((line) => line.trim() !== ""),
      reviewerAuthoredCandidate: authored,
      supersedesReview: last,
    }).then(
      (attempts) => {
        setBusy(false);
        setEvidence("");
        onAttempts(attempts);
      },
      (error: unknown) => {
        setBusy(false);
        setSentence(errorSentence(error));
      },
    );
  };
  return (
    <form className="attempt-review" onSubmit={(e) => e.preventDefault()}>
      <label>
        Verdict
        <select name="verdict" value={verdict} onChange={(e) => setVerdict(e.target.value)}>
          {VERDICTS.map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>
      </label>
      <label>
        Evidence (one reference per line)
        <textarea name="evidence" value={evidence} onChange={(e) => setEvidence(e.target.value)} />
      </label>
      <label>
        <input type="checkbox" name="authored" checked={authored} onChange={(e) => setAuthored(e.target.checked)} />
        <span>I produced this result</span>
      </label>
      <button type="button" className="attempt-review-button" disabled={busy} onClick={record}>
        Record review
      </button>
      {sentence !== null && <ErrorLine className="attempt-review-error teams-error" sentence={sentence} />}
    </form>
  );
}

function Performance({ version }: { version: number }) {
  const [load, setLoad] = useState<Load<Attempt[]>>({ state: "reading" });
  const read = useCallback(() => {
    let live = true;
    readTeamPerformance().then(
      (value) => live && setLoad({ state: "read", value }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => read(), [read, version]);
  return (
    <section className="teams-performance" aria-labelledby="teams-performance-title">
      <h2 id="teams-performance-title">Performance</h2>
      {load.state === "failed" && <ErrorLine id="teams-performance-error" className="teams-error" sentence={load.sentence} />}
      {load.state === "read" && load.value.length === 0 && <p className="teams-attempts-none">No attempts yet.</p>}
      {load.state === "read" && load.value.length > 0 && (
        <ul className="teams-attempts">
          {[...load.value].reverse().map((a) => (
            <li key={a.attemptId} className="attempt" data-attempt-id={a.attemptId} data-outcome={a.outcome ?? "open"}>
              <span className="attempt-outcome">{attemptLabel(a.outcome)}</span>
              {" — "}
              <span className="attempt-runtime">{`${runtimeName(a.runtimeKind)}, ${a.requestedModel}, ${a.difficulty} difficulty`}</span>{" "}
              {a.wallTimeMs !== null && <span className="attempt-time">{`${a.wallTimeMs} ms`}</span>}
              {a.reviews.length > 0 && (
                <ul className="attempt-reviews">
                  {a.reviews.map((r) => (
                    <li key={r.reviewId} className="attempt-review-entry" data-verdict={r.verdict}>
                      {`${r.verdict} by ${reviewerWords(r.reviewerId)}: ${r.evidence.join("; ")}`}
                    </li>
                  ))}
                </ul>
              )}
              {a.outcome === "candidate" && a.snapshotId !== null && (
                <ReviewForm attempt={a} onAttempts={(value) => setLoad({ state: "read", value })} />
              )}
            </li>
          ))}
        </ul>
      )}
      <button type="button" id="teams-performance-refresh" onClick={() => read()}>
        Refresh attempts
      </button>
    </section>
  );
}

/**
 * The teams, their seats and delegated work, and the attempt evidence, over
 * the area's one Teams document (`load`, replaced through `onDocument`).
 */
export function TeamsDelegation({
  load,
  onDocument,
}: {
  load: Load<TeamsDocument>;
  onDocument: (document: TeamsDocument) => void;
}) {
  const [shown, setShown] = useState<Record<string, { state: string; seq: number }>>({});
  const [ledgerErrors, setLedgerErrors] = useState<Record<string, string>>({});
  // Seats whose run this window started and that have not answered yet.
  const [runningHere, setRunningHere] = useState<ReadonlySet<string>>(new Set());
  const markRunning = (key: string, running: boolean) =>
    setRunningHere((current) => {
      const next = new Set(current);
      if (running) next.add(key);
      else next.delete(key);
      return next;
    });
  const [version, setVersion] = useState(0);
  const seq = useRef(0);
  const onDocumentRef = useRef(onDocument);
  onDocumentRef.current = onDocument;
  // Only a running seat's elapsed time changes with the clock; without one the
  // area re-renders for nothing each second.
  const now = useNow(anyElapsedMoving(load.state === "read" ? load.value : null));

  // Reads answer in any order; an answer older than one already shown is dropped.
  const readNumber = useRef(0);
  const shownRead = useRef(0);
  const reread = useCallback(() => {
    const started = seq.current;
    readNumber.current += 1;
    const number = readNumber.current;
    readTeamsState().then(
      (value) => {
        if (number < shownRead.current) return;
        shownRead.current = number;
        onDocumentRef.current(value);
        // What the document now says replaces every badge moved before it was read.
        setShown((current) => Object.fromEntries(Object.entries(current).filter(([, v]) => v.seq > started)));
      },
      // A failed re-read keeps what is shown; the next event or action reads again.
      () => {},
    );
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    try {
      unlisten = listen(DELEGATION_PROGRESS_EVENT, (payload) => {
        let progress;
        try {
          progress = parseProgress(payload);
        } catch {
          return;
        }
        const key = `${progress.teamId}/${progress.agentId}`;
        seq.current += 1;
        const mark = seq.current;
        flushSync(() => setShown((current) => ({ ...current, [key]: { state: progress.state, seq: mark } })));
        if (progress.ledgerError !== null) {
          const error = progress.ledgerError;
          setLedgerErrors((current) => ({ ...current, [key]: error }));
        }
        reread();
        if (progress.state !== "running") setVersion((v) => v + 1);
      });
    } catch {
      unlisten = null;
    }
    return () => unlisten?.();
  }, [reread]);

  const read = load.state === "read" ? load.value : null;
  const teams = (() => {
    if (read === null) return null;
    try {
      return teamsOf(read);
    } catch {
      return null;
    }
  })();

  return (
    <>
      <section className="teams-teams" aria-labelledby="teams-teams-title">
        <h2 id="teams-teams-title">Teams</h2>
        {teams !== null && teams.length === 0 && <p className="teams-none">No teams yet.</p>}
        {read !== null &&
          teams?.map((team) => {
          // During a run the headline and the results speak of it, not of the
          // last one: the earlier results fold away under their own heading.
          const seatStates = team.seats.map((seat) => {
            const key = `${team.teamId}/${seat.agentId}`;
            const state = shown[key]?.state ?? team.delegations.find((d) => d.agentId === seat.agentId)?.state;
            return { key, state };
          });
          const running = seatStates.some(
            ({ key, state }) => runningHere.has(key) || state === "running" || state === "assigned",
          );
          // A run that ended without a verified result leaves the results
          // before it standing: they stay folded and labelled as earlier, so
          // none reads as the answer of the run that just stopped.
          const superseded = running || seatStates.some(({ state }) => state !== undefined && ENDED_WITHOUT_RESULT.has(state));
          return (
          <article key={team.teamId} className="team" data-team-id={team.teamId} data-running={running ? "true" : undefined}>
            <h3 className="team-name">{team.name}</h3>
            <p className="team-detail">
              {running ? "Delegated work is running now; its result shows here when it ends." : (plainTeamsError(team.detail) ?? team.detail)}
            </p>
            <ul className="team-seats">
              {team.seats.map((seat) => {
                const key = `${team.teamId}/${seat.agentId}`;
                return (
                  <SeatRow
                    key={seat.agentId}
                    team={team}
                    seat={seat}
                    delegation={team.delegations.find((d) => d.agentId === seat.agentId)}
                    shownState={shown[key]?.state}
                    ledgerError={ledgerErrors[key]}
                    now={now}
                    document={read}
                    onDocument={onDocument}
                    onFinished={() => {
                      reread();
                      setVersion((v) => v + 1);
                    }}
                    onRunning={(on) => markRunning(key, on)}
                  />
                );
              })}
            </ul>
            {team.snapshots.length > 0 && !superseded && (
              <div className="team-snapshots">
                {team.snapshots.map((s) => (
                  <SnapshotText key={s.snapshotId} snapshot={s} />
                ))}
              </div>
            )}
            {team.snapshots.length > 0 && superseded && (
              <details className="team-snapshots team-snapshots-earlier">
                <summary>Earlier results ({team.snapshots.length})</summary>
                {team.snapshots.map((s) => (
                  <SnapshotText key={s.snapshotId} snapshot={s} />
                ))}
              </details>
            )}
          </article>
          );
        })}
        {read !== null && <NewTeamForm document={read} onDocument={onDocument} />}
      </section>
      <Performance version={version} />
    </>
  );
}
