import { useEffect, useRef, useState } from "react";
import {
  appendWorkEvent,
  displayName,
  EVENT_KINDS,
  LIFECYCLE_STATES,
  readWorkSnapshot,
  TERMINAL_OUTCOMES,
  textFieldOf,
  VERDICTS,
  type AppendOutcome,
  type EventDraft,
  type EventKind,
  type WorkSnapshot,
} from "../bridge/workEvents";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { codeWords } from "./words";

// Who the desktop's own records name as their observer.
const ACTOR_ID = "talix-desktop";

const TEXT_LABELS = { detail: "Detail", reason: "Reason", summary: "Summary" } as const;

function SnapshotFacts({ snapshot }: { snapshot: WorkSnapshot }) {
  const receipt = snapshot.terminalReceipt;
  return (
    <dl className="facts work-snapshot" data-work-id={snapshot.workId}>
      <div>
        <dt>Lifecycle</dt>
        <dd className="work-lifecycle">{displayName(snapshot.lifecycle)}</dd>
      </div>
      <div>
        <dt>Evidence</dt>
        <dd className="work-evidence">{displayName(snapshot.evidence)}</dd>
      </div>
      <div>
        <dt>Observation</dt>
        <dd className="work-observation">{displayName(snapshot.observation)}</dd>
      </div>
      <div>
        <dt>Interrupt</dt>
        <dd className="work-interrupt">
          {snapshot.interruptRequested ? "requested" : snapshot.interruptAcknowledged ? "acknowledged" : "none"}
        </dd>
      </div>
      <div>
        <dt>Last sequence</dt>
        <dd className="work-last-sequence">{snapshot.lastLocalSequence}</dd>
      </div>
      {receipt !== null && (
        <div>
          <dt>Receipt</dt>
          <dd className="work-receipt">
            <span className="work-receipt-outcome">{displayName(receipt.outcome)}</span>{" "}
            <code className="work-receipt-id">{receipt.receiptId}</code>{" "}
            <span className="work-receipt-summary">{receipt.summary}</span>
          </dd>
        </div>
      )}
    </dl>
  );
}

/**
 * The recorded work of one work id: its snapshot and a form that records one
 * event. Every attempt at an event carries one idempotency key; sending the
 * same event again after a failed reply reuses it, so an event the core did
 * record comes back as already recorded instead of twice.
 */
export function WorkEventPanel({ workId }: { workId: string }) {
  const [snapshot, setSnapshot] = useState<WorkSnapshot | null>(null);
  const [draft, setDraft] = useState<EventDraft>({
    kind: "lifecycle_observed",
    state: "active",
    outcome: "succeeded",
    verdict: "verified",
    claimEventId: "",
    cancelled: false,
    text: "",
  });
  const [recorded, setRecorded] = useState<AppendOutcome | null>(null);
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const unsettled = useRef<{ content: string; key: string } | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const change = (update: Partial<EventDraft>) => setDraft((d) => ({ ...d, ...update }));

  const show = () => {
    setBusy(true);
    setRefusal(null);
    readWorkSnapshot(workId).then(
      (read) => {
        if (!live.current) return;
        setBusy(false);
        setSnapshot(read);
      },
      (reason: unknown) => {
        if (!live.current) return;
        setBusy(false);
        setRefusal(errorSentence(reason));
      },
    );
  };

  const record = () => {
    const content = JSON.stringify([workId, draft]);
    const key = unsettled.current?.content === content ? unsettled.current.key : crypto.randomUUID();
    unsettled.current = { content, key };
    setBusy(true);
    setRefusal(null);
    setRecorded(null);
    appendWorkEvent(workId, key, ACTOR_ID, draft).then(
      (outcome) => {
        if (unsettled.current?.key === key) unsettled.current = null;
        if (!live.current) return;
        setBusy(false);
        setRecorded(outcome);
        setSnapshot(outcome.snapshot);
      },
      (reason: unknown) => {
        if (!live.current) return;
        setBusy(false);
        setRefusal(errorSentence(reason));
      },
    );
  };

  const field = textFieldOf(draft.kind);
  return (
    <div className="work-events">
      <button type="button" className="work-show-snapshot" disabled={busy} onClick={show}>
        Show snapshot
      </button>
      {snapshot !== null && <SnapshotFacts snapshot={snapshot} />}
      <fieldset className="work-record" disabled={busy}>
        <legend>Record event</legend>
        <label>
          Kind{" "}
          <select
            className="work-kind"
            value={draft.kind}
            onChange={(e) => change({ kind: e.target.value as EventKind })}
          >
            {EVENT_KINDS.map((kind) => (
              <option key={kind} value={kind}>
                {codeWords(kind)}
              </option>
            ))}
          </select>
        </label>
        {draft.kind === "lifecycle_observed" && (
          <label>
            State{" "}
            <select className="work-state" value={draft.state} onChange={(e) => change({ state: e.target.value })}>
              {LIFECYCLE_STATES.map((state) => (
                <option key={state} value={state}>
                  {codeWords(state)}
                </option>
              ))}
            </select>
          </label>
        )}
        {draft.kind === "terminal_reported" && (
          <label>
            Outcome{" "}
            <select
              className="work-outcome"
              value={draft.outcome}
              onChange={(e) => change({ outcome: e.target.value })}
            >
              {TERMINAL_OUTCOMES.map((outcome) => (
                <option key={outcome} value={outcome}>
                  {codeWords(outcome)}
                </option>
              ))}
            </select>
          </label>
        )}
        {draft.kind === "evidence_verdict" && (
          <>
            <label>
              Verdict{" "}
              <select
                className="work-verdict"
                value={draft.verdict}
                onChange={(e) => change({ verdict: e.target.value })}
              >
                {VERDICTS.map((verdict) => (
                  <option key={verdict} value={verdict}>
                    {codeWords(verdict)}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Claim event id{" "}
              <input
                className="work-claim-id"
                value={draft.claimEventId}
                onChange={(e) => change({ claimEventId: e.target.value })}
              />
            </label>
          </>
        )}
        {draft.kind === "interrupt_acknowledged" && (
          <label>
            <input
              type="checkbox"
              className="work-cancelled"
              checked={draft.cancelled}
              onChange={(e) => change({ cancelled: e.target.checked })}
            />{" "}
            Cancelled
          </label>
        )}
        <label>
          {TEXT_LABELS[field]}{" "}
          <input className="work-text" value={draft.text} onChange={(e) => change({ text: e.target.value })} />
        </label>
        <button type="button" className="work-record-send" onClick={record}>
          Record event
        </button>
      </fieldset>
      {busy && <p className="work-busy">Working…</p>}
      {recorded !== null && (
        <p className="work-recorded" data-inserted={recorded.inserted ? "true" : "false"}>
          <span className="work-recorded-status">{recorded.inserted ? "Recorded" : "Already recorded"}</span>
          {recorded.event.redactionCount > 0 && (
            <>
              {" · "}
              <span className="work-recorded-redactions">{recorded.event.redactionCount} redacted</span>
            </>
          )}
          {recorded.event.text !== null && (
            <>
              {" · "}
              <span className="work-recorded-text">{recorded.event.text}</span>
            </>
          )}
        </p>
      )}
      {refusal !== null && <ErrorLine className="work-error" sentence={refusal} />}
    </div>
  );
}
