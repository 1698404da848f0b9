import type { AccountSection } from "../bridge/commands";
import { accountSummary } from "./WorkspaceOverview";
import { WithWorkspace } from "./WorkspaceStore";
import { localTime, machineWords } from "./words";

// The account row's status in words; the stored code stays under Details.
const STATUS_WORDS: Readonly<Record<string, string>> = {
  active: "Signed in",
  signed_in: "Signed in",
  signed_out: "Signed out",
  reconnect_required: "Signed out: sign in again to continue",
};

function Facts({ account }: { account: AccountSection }) {
  // The summary above says whether the account is signed in, from the flag
  // and the status together (a refused renewal is no sign-in); a "Signed
  // in" row from the flag alone read "Yes" beneath "Not signed in".
  const rows: Array<{ key: string; label: string; value: string }> = [
    { key: "status", label: "Status", value: STATUS_WORDS[account.status] ?? machineWords(account.status, "Unknown") },
  ];
  if (account.email !== null) rows.push({ key: "email", label: "E-mail address", value: account.email });
  if (account.displayName !== null) rows.push({ key: "display-name", label: "Display name", value: account.displayName });
  rows.push({ key: "message", label: "Message", value: account.message });
  rows.push({ key: "updated-at", label: "Updated at", value: localTime(account.updatedAt) });
  return (
    <>
      <p className="account-state-summary">{accountSummary(account)}</p>
      <dl className="facts account-state-facts">
        {rows.map((r) => (
          <div key={r.key}>
            <dt>{r.label}</dt>
            <dd className={`account-state-${r.key}`}>{r.value}</dd>
          </div>
        ))}
      </dl>
      <details className="account-state-details">
        <summary>Details</summary>
        <dl className="facts">
          <div>
            <dt>Stored sign-in flag</dt>
            <dd className="account-state-signed-in-flag">{account.signedIn ? "Yes" : "No"}</dd>
          </div>
          <div>
            <dt>Stored status</dt>
            <dd>
              <code className="account-state-status-code">{account.status}</code>
            </dd>
          </div>
          {account.accountId !== null && (
            <div>
              <dt>Account id</dt>
              <dd className="account-state-account-id">{String(account.accountId)}</dd>
            </div>
          )}
        </dl>
      </details>
    </>
  );
}

/** The workspace's own record of the sign-in, from the state document. */
export function AccountStateSection() {
  return (
    <section className="account-state" aria-labelledby="account-state-title">
      <h2 id="account-state-title">Account state</h2>
      <WithWorkspace>{(document) => <Facts account={document.account} />}</WithWorkspace>
    </section>
  );
}
