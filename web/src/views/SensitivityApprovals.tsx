import { useCallback, useEffect, useRef, useState } from "react";
import {
  APPROVAL_REQUESTED_EVENT,
  decideApprovalRequest,
  kindLabel,
  listApprovalRequests,
  type ApprovalRequest,
} from "../bridge/sensitivityApprovals";
import { errorSentence, listen } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { localTime } from "./words";

// A decision's outcome, kept after the request leaves the pending list so
// the owner reads what happened.
interface Outcome {
  readonly request: ApprovalRequest;
  readonly done: string | null;
  readonly sentence: string | null;
}

function RequestFacts({ request }: { request: ApprovalRequest }) {
  return (
    <dl className="facts">
      <div>
        <dt>Asks to</dt>
        <dd className="approval-kind">{kindLabel(request.kind)}</dd>
      </div>
      <div>
        <dt>Item</dt>
        <dd className="approval-item">{request.id}</dd>
      </div>
      <div>
        <dt>Asked by</dt>
        <dd className="approval-requester">{request.requester}</dd>
      </div>
      <div>
        <dt>Asked at</dt>
        <dd className="approval-time">{localTime(request.createdAt)}</dd>
      </div>
    </dl>
  );
}

/**
 * Sensitivity approvals: what the command-line client asked to expose again
 * (a sealed memory record, a skill's sensitive mark), waiting for the owner.
 * Shown while a request waits or a decision's outcome is to be read; opens
 * by itself when the core announces a new request.
 */
export function SensitivityApprovals() {
  const [requests, setRequests] = useState<ApprovalRequest[]>([]);
  const [readError, setReadError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcomes, setOutcomes] = useState<Outcome[]>([]);
  const live = useRef(true);

  // The first reading stays quiet when it fails (nobody signed in has no
  // queue); a reading after an announcement or a decision says why.
  const read = useCallback((quiet: boolean) => {
    listApprovalRequests().then(
      (listed) => {
        if (!live.current) return;
        setRequests(listed);
        setReadError(null);
      },
      (reason: unknown) => live.current && !quiet && setReadError(errorSentence(reason)),
    );
  }, []);
  const refresh = useCallback(() => read(false), [read]);

  useEffect(() => {
    live.current = true;
    read(true);
    let stop: (() => void) | undefined;
    try {
      stop = listen(APPROVAL_REQUESTED_EVENT, refresh);
    } catch {
      // Outside the TALIX OS window there are no events.
    }
    return () => {
      live.current = false;
      stop?.();
    };
  }, [read, refresh]);

  const decide = (request: ApprovalRequest, approve: boolean) => {
    setBusy(request.requestId);
    decideApprovalRequest(request.requestId, approve).then(
      (state) => {
        if (!live.current) return;
        setBusy(null);
        const done = state === "approved" ? "Approved." : "Denied.";
        setOutcomes((kept) => [{ request, done, sentence: null }, ...kept.filter((o) => o.request.requestId !== request.requestId)]);
        refresh();
      },
      (reason: unknown) => {
        if (!live.current) return;
        setBusy(null);
        setOutcomes((kept) => [
          { request, done: null, sentence: errorSentence(reason) },
          ...kept.filter((o) => o.request.requestId !== request.requestId),
        ]);
        refresh();
      },
    );
  };

  const dismiss = (requestId: string) => setOutcomes((kept) => kept.filter((o) => o.request.requestId !== requestId));

  const pendingIds = new Set(requests.map((r) => r.requestId));
  const settled = outcomes.filter((o) => !pendingIds.has(o.request.requestId));
  if (requests.length === 0 && settled.length === 0 && readError === null) return null;

  return (
    <section className="sensitivity-approvals" aria-labelledby="sensitivity-approvals-title">
      <h2 id="sensitivity-approvals-title">Sensitivity approvals</h2>
      {readError !== null && (
        <>
          <ErrorLine className="approvals-read-error" sentence={readError} />
          <button type="button" className="approvals-retry" onClick={refresh}>
            Try again
          </button>
        </>
      )}
      {requests.length > 0 && (
        <ul className="approval-requests">
          {requests.map((request) => {
            const failed = outcomes.find((o) => o.request.requestId === request.requestId && o.sentence !== null);
            return (
              <li key={request.requestId} className="approval-request" data-request={request.requestId}>
                <RequestFacts request={request} />
                {failed?.sentence && <ErrorLine className="approval-error" sentence={failed.sentence} />}
                <div className="approval-actions">
                  <button
                    type="button"
                    className="approval-approve primary"
                    disabled={busy !== null}
                    onClick={() => decide(request, true)}
                  >
                    Approve
                  </button>
                  <button type="button" className="approval-deny" disabled={busy !== null} onClick={() => decide(request, false)}>
                    Deny
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {settled.length > 0 && (
        <ul className="approval-outcomes">
          {settled.map((outcome) => (
            <li key={outcome.request.requestId} className="approval-outcome" data-request={outcome.request.requestId}>
              <RequestFacts request={outcome.request} />
              {outcome.done !== null && <p className="approval-done">{outcome.done}</p>}
              {outcome.sentence !== null && <ErrorLine className="approval-error" sentence={outcome.sentence} />}
              <button type="button" className="approval-dismiss" onClick={() => dismiss(outcome.request.requestId)}>
                Dismiss
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
