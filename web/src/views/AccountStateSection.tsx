import type { AccountSection } from "../bridge/commands";
import { accountSummary } from "./WorkspaceOverview";
import { WithWorkspace } from "./WorkspaceStore";

function Facts({ account }: { account: AccountSection }) {
  const rows: Array<{ key: string; label: string; value: string }> = [
    { key: "signed-in", label: "Signed in", value: account.signedIn ? "Yes" : "No" },
    { key: "status", label: "Status", value: account.status },
  ];
  if (account.email !== null) rows.push({ key: "email", label: "E-mail address", value: account.email });
  if (account.displayName !== null) rows.push({ key: "display-name", label: "Display name", value: account.displayName });
  if (account.accountId !== null) rows.push({ key: "account-id", label: "Account id", value: String(account.accountId) });
  rows.push({ key: "message", label: "Message", value: account.message });
  rows.push({ key: "updated-at", label: "Updated at", value: account.updatedAt });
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
