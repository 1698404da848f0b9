import { useCallback, useEffect, useRef, useState } from "react";
import {
  checkAccountConnection,
  readAccountSignInHint,
  type AccountConnection,
  type AccountConnectionStatus,
} from "../bridge/commands";
import { errorSentence } from "../bridge/talix";
import { AccountTransferPreview } from "./AccountTransferPreview";
import { useGo } from "./navigation";
import { bootstrapWorkspace } from "../bridge/commands";
import { useWorkspaceIfAny } from "./WorkspaceStore";
import { localTime } from "./words";

// The connected answer names a "Velmarr settings" page; runtime sign-ins are
// the Velmarr area's Runtimes. The plain words point there instead.
export const CONNECTED_PLAIN =
  "Corvantis accepted this computer's session. Coding tools such as Claude Code and Codex sign in on their own: see Runtimes in the Velmarr area.";

/** The sentence shown for an answer; null keeps the core's message as it is. */
export function connectionPlain(connection: AccountConnection): string | null {
  return connection.status === "connected" ? CONNECTED_PLAIN : null;
}

const STATUS_LABELS: Record<AccountConnectionStatus, string> = {
  signed_out: "Signed out",
  reconnect_required: "Reconnect required",
  connected: "Connected",
  unavailable: "Unavailable",
};

type Hint = { state: "loading" } | { state: "read"; email: string | null } | { state: "failed"; sentence: string };

type Check =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "answered"; connection: AccountConnection }
  | { state: "failed"; sentence: string };

/**
 * The account area: the sign-in hint the core remembers and the connection
 * check. Every sentence from the core is shown exactly as received.
 */
export function AccountArea() {
  const [hint, setHint] = useState<Hint>({ state: "loading" });
  const [check, setCheck] = useState<Check>({ state: "idle" });
  const go = useGo();
  // The answer is about the account signed in when it was asked: a sign-in,
  // sign-out or reconnect asks again, so the block agrees with "Signed in as".
  const workspace = useWorkspaceIfAny();
  const load = workspace?.load;
  const issue = workspace?.issue;
  const account = load?.state === "loaded" ? load.document.account : null;
  const documentStatus = account?.status ?? null;
  const accountKey = account === null ? null : `${account.signedIn}:${account.accountId ?? ""}:${account.status}`;

  useEffect(() => {
    let live = true;
    readAccountSignInHint().then(
      (email) => live && setHint({ state: "read", email }),
      (error: unknown) => live && setHint({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const asked = useRef(0);
  const runCheck = useCallback(() => {
    const request = ++asked.current;
    setCheck({ state: "checking" });
    checkAccountConnection().then((connection) => {
      if (request !== asked.current) return;
      setCheck({ state: "answered", connection });
      // A renewal the service refused turns the account to "reconnect
      // required" in the core: the document is read again so every area
      // says so, not only this check.
      if (connection.status === "reconnect_required" && documentStatus !== "reconnect_required" && issue) {
        const deliver = issue();
        bootstrapWorkspace().then(deliver, () => {});
      }
    },
      (error: unknown) => request === asked.current && setCheck({ state: "failed", sentence: errorSentence(error) }),
    );
  }, [documentStatus, issue]);
  useEffect(() => {
    if (accountKey !== null) runCheck();
  }, [accountKey, runCheck]);

  return (
    <div className="account-area">
      <section className="account-sign-in" aria-label="Previous sign-in">
        <h2>Previous sign-in</h2>
        {hint.state === "loading" && <p className="account-hint">Reading the previous sign-in…</p>}
        {hint.state === "read" && (
          <p className="account-hint">
            {hint.email === null ? (
              "No previous sign-in address is known."
            ) : (
              <>
                Previous sign-in address: <span className="account-hint-email">{hint.email}</span>
              </>
            )}
          </p>
        )}
        {hint.state === "failed" && (
          <p className="account-error account-hint-error" role="alert">
            {hint.sentence}
          </p>
        )}
      </section>
      <section className="account-connection" aria-label="Connection">
        <h2>Connection</h2>
        <button type="button" className="primary" disabled={check.state === "checking"} onClick={runCheck}>
          Check connection
        </button>
        {check.state === "checking" && <p aria-busy="true">Checking the connection…</p>}
        {check.state === "answered" && (
          <dl className={`account-connection-result account-status-${check.connection.status}`}>
            <dt>Status</dt>
            <dd className="account-status">{STATUS_LABELS[check.connection.status]}</dd>
            <dt>Message</dt>
            <dd className="account-message">
              <span className="account-message-text">{connectionPlain(check.connection) ?? check.connection.message}</span>
              {connectionPlain(check.connection) !== null && (
                <>
                  {" "}
                  <button type="button" id="account-open-runtimes" onClick={() => go("velmarr")}>
                    Open Velmarr
                  </button>
                  <details className="error-details">
                    <summary>Details</summary>
                    <p className="error-original account-message-original">{check.connection.message}</p>
                  </details>
                </>
              )}
            </dd>
            <dt>Checked at</dt>
            <dd className="account-checked-at">
              <time dateTime={check.connection.checkedAt}>{localTime(check.connection.checkedAt)}</time>
            </dd>
          </dl>
        )}
        {check.state === "failed" && (
          <p className="account-error account-check-error" role="alert">
            {check.sentence}
          </p>
        )}
      </section>
      <AccountTransferPreview
        destination={account?.signedIn && account.accountId !== null && account.accountId !== undefined ? `account.${account.accountId}` : null}
        destinationEmail={account?.signedIn ? (account.email ?? null) : null}
      />
    </div>
  );
}
