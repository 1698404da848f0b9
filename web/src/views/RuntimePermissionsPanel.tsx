import { useCallback, useEffect, useRef, useState } from "react";
import {
  confirmPermissionChange,
  declinePermissionChange,
  readPermissionRequests,
  REQUESTS_CHANGED_EVENT,
  type PermissionRequestCard,
} from "../bridge/runtimePermissions";
import { errorSentence, listen } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { localTime } from "./words";

type Cards = { state: "reading" } | { state: "read"; cards: PermissionRequestCard[] } | { state: "failed"; sentence: string };

const RUNTIME_NAMES: Readonly<Record<string, string>> = { claude_code: "Claude Code", codex: "Codex" };

function runtimeName(runtime: string): string {
  return RUNTIME_NAMES[runtime] ?? runtime;
}

function shown(value: unknown): string {
  if (value === undefined) return "—";
  return typeof value === "string" ? value : JSON.stringify(value);
}

/** The settings a request names (the runtime tag and untouched settings left out). */
function requestedSettings(card: PermissionRequestCard): Array<[string, unknown]> {
  return Object.entries(card.result.requested).filter(([key, value]) => key !== "runtime" && value !== null);
}

function ChangeTable({ card }: { card: PermissionRequestCard }) {
  const rows = requestedSettings(card);
  if (rows.length === 0) return <p className="permission-no-settings">The request named no setting to change.</p>;
  return (
    <table className="permission-change">
      <thead>
        <tr>
          <th scope="col">Setting</th>
          <th scope="col">Requested</th>
          <th scope="col">Read back</th>
        </tr>
      </thead>
      <tbody>
        {rows.map(([key, value]) => (
          <tr key={key} data-setting={key}>
            <th scope="row">{key}</th>
            <td className="permission-requested">{shown(value)}</td>
            <td className="permission-readback">{card.result.readback === null ? "Not read" : shown(card.result.readback[key])}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Confirmation({ card, onSettled }: { card: PermissionRequestCard; onSettled: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirmation = card.confirmation;
  if (confirmation === null) return null;
  const act = (run: (id: string) => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    run(confirmation.id).then(
      () => {
        setBusy(false);
        onSettled();
      },
      (reason: unknown) => {
        setBusy(false);
        setError(errorSentence(reason));
        onSettled();
      },
    );
  };
  switch (confirmation.state) {
    case "confirmed":
      return <p className="permission-confirmation-state">You confirmed this change.</p>;
    case "declined":
      return <p className="permission-confirmation-state">You declined this change; nothing was written.</p>;
    case "expired":
      return (
        <p className="permission-confirmation-state">
          This confirmation expired and nothing was written. If you still want the change, ask the agent to request it again.
        </p>
      );
    case "pending":
      return (
        <div className="permission-confirmation" role="group" aria-label="Confirm the permission change">
          <p className="permission-confirmation-ask">
            This change lets {runtimeName(card.result.runtime)} act without asking you. TALIX OS writes it only if you
            confirm this exact change.
          </p>
          {error !== null && <ErrorLine className="permission-confirmation-error" sentence={error} />}
          <div className="actions">
            <button type="button" className="permission-confirm primary" disabled={busy} onClick={() => act(confirmPermissionChange)}>
              Confirm change
            </button>
            <button type="button" className="permission-decline" disabled={busy} onClick={() => act(declinePermissionChange)}>
              Decline
            </button>
          </div>
        </div>
      );
  }
}

function RequestCard({ card, onSettled }: { card: PermissionRequestCard; onSettled: () => void }) {
  const { result } = card;
  return (
    <li className="permission-card" data-card-id={card.id} data-status={result.status}>
      <h3>
        {runtimeName(result.runtime)}:{" "}
        <span className="permission-status">
          {card.confirmation?.state === "pending" ? "waiting for your confirmation" : result.status}
        </span>
      </h3>
      <p className="permission-asker">
        Asked by <span className="permission-who">{card.whoAsked}</span> (as the agent says) at {localTime(card.receivedAt)}
      </p>
      <ChangeTable card={card} />
      <dl className="facts">
        <div>
          <dt>Matches</dt>
          <dd className="permission-matches">{result.matches ? "Yes" : "No"}</dd>
        </div>
        <div>
          <dt>Detail</dt>
          <dd className="permission-detail">{result.detail}</dd>
        </div>
        <div>
          <dt>Running sessions</dt>
          <dd className="permission-reach">
            {result.sessionReach}: {result.sessionDetail}
          </dd>
        </div>
        <div>
          <dt>Audit record</dt>
          <dd className="permission-audit">{result.auditPath ?? "None written"}</dd>
        </div>
      </dl>
      <Confirmation card={card} onSettled={onSettled} />
    </li>
  );
}

/**
 * What agents asked of Claude Code's and Codex's permission settings in this
 * run: one card per request with what was asked, what the file reads now and
 * how far a running session is reached, and the confirmation of a change that
 * would let a runtime act without asking. Read again whenever the core says
 * the requests changed.
 */
export function RuntimePermissionsPanel() {
  const [cards, setCards] = useState<Cards>({ state: "reading" });
  const live = useRef(true);

  const refresh = useCallback(() => {
    readPermissionRequests().then(
      (read) => live.current && setCards({ state: "read", cards: read }),
      (reason: unknown) => live.current && setCards({ state: "failed", sentence: errorSentence(reason) }),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    let stop: (() => void) | undefined;
    try {
      stop = listen(REQUESTS_CHANGED_EVENT, refresh);
    } catch {
      // Outside the TALIX OS window there are no events.
    }
    return () => {
      live.current = false;
      stop?.();
    };
  }, [refresh]);

  return (
    <section className="runtime-permissions" aria-labelledby="runtime-permissions-title" aria-busy={cards.state === "reading"}>
      <h2 id="runtime-permissions-title">Runtime permission requests</h2>
      {cards.state === "reading" && <p className="runtime-permissions-reading">Reading the requests…</p>}
      {cards.state === "failed" && (
        <>
          <ErrorLine className="runtime-permissions-error" sentence={cards.sentence} />
          <button type="button" id="runtime-permissions-retry" onClick={refresh}>
            Try again
          </button>
        </>
      )}
      {cards.state === "read" && cards.cards.length === 0 && (
        <p className="runtime-permissions-none">
          No agent has asked to change Claude Code's or Codex's permission settings since TALIX OS started.
        </p>
      )}
      {cards.state === "read" && cards.cards.length > 0 && (
        <ul className="permission-cards">
          {cards.cards.map((card) => (
            <RequestCard key={card.id} card={card} onSettled={refresh} />
          ))}
        </ul>
      )}
    </section>
  );
}
