import type { AccountSection, AppState, Receipt } from "../bridge/commands";
import { WithWorkspace } from "./WorkspaceStore";

/** How many of the newest receipts the overview lists. */
export const OVERVIEW_RECEIPT_COUNT = 10;

// The provider section belongs to the provider subsystem; the overview shows
// its status fields that are there and skips the rest.
const PROVIDER_FIELDS: ReadonlyArray<{ key: string; label: string }> = [
  { key: "status", label: "Status" },
  { key: "provider", label: "Provider" },
  { key: "method", label: "Method" },
  { key: "configured", label: "Configured" },
  { key: "assistantAvailable", label: "Assistant available" },
  { key: "oauthError", label: "Last error" },
  { key: "updatedAt", label: "Updated at" },
];

function shown(value: unknown): string | null {
  if (typeof value === "boolean") return value ? "Yes" : "No";
  if (typeof value === "string" || typeof value === "number") return String(value);
  return null;
}

/** Who the workspace knows as signed in, in one line. */
export function accountSummary(account: AccountSection): string {
  if (!account.signedIn) return "Not signed in";
  const who = account.email ?? account.displayName ?? (account.accountId === null ? null : `account ${account.accountId}`);
  return who === null ? "Signed in" : `Signed in as ${who}`;
}

function ProviderSummary({ provider }: { provider: AppState["provider"] }) {
  const rows = PROVIDER_FIELDS.flatMap(({ key, label }) => {
    const value = shown(provider[key]);
    return value === null || value === "" ? [] : [{ key, label, value }];
  });
  if (rows.length === 0) return <p className="overview-provider-none">The workspace reports no provider setup.</p>;
  return (
    <dl className="facts overview-provider">
      {rows.map((r) => (
        <div key={r.key} className={`overview-provider-${r.key}`}>
          <dt>{r.label}</dt>
          <dd>{r.value}</dd>
        </div>
      ))}
    </dl>
  );
}

function ReceiptTable({ receipts }: { receipts: readonly Receipt[] }) {
  if (receipts.length === 0) return <p className="overview-receipts-none">No receipts yet.</p>;
  return (
    <table className="records overview-receipts">
      <thead>
        <tr>
          <th scope="col">Time</th>
          <th scope="col">Action</th>
          <th scope="col">Target</th>
          <th scope="col">Result</th>
        </tr>
      </thead>
      <tbody>
        {receipts.map((r) => (
          <tr key={r.id}>
            <td>
              <time dateTime={r.timestamp}>{r.timestamp}</time>
            </td>
            <td>{r.action}</td>
            <td>{r.target}</td>
            <td>{r.result}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Overview({ document }: { document: AppState }) {
  const { account } = document;
  return (
    <div className="workspace-overview">
      <section aria-labelledby="overview-folder-title">
        <h2 id="overview-folder-title">Workspace folder</h2>
        <dl className="facts">
          <div>
            <dt id="workspace-root-path-label">Root path</dt>
            <dd>
              <code id="workspace-root-path" aria-labelledby="workspace-root-path-label">
                {document.rootPath}
              </code>
            </dd>
          </div>
        </dl>
        <ul className="overview-folders" aria-label="Folders">
          {document.folders.map((folder) => (
            <li key={folder}>
              <code>{folder}</code>
            </li>
          ))}
        </ul>
      </section>
      <section aria-labelledby="overview-account-title">
        <h2 id="overview-account-title">Account</h2>
        <p className={`overview-account overview-account-${account.signedIn ? "in" : "out"}`}>{accountSummary(account)}</p>
        <p className="overview-account-message">{account.message}</p>
      </section>
      <section aria-labelledby="overview-provider-title">
        <h2 id="overview-provider-title">Provider</h2>
        <ProviderSummary provider={document.provider} />
      </section>
      <section aria-labelledby="overview-receipts-title">
        <h2 id="overview-receipts-title">Newest receipts</h2>
        <ReceiptTable receipts={document.receipts.slice(0, OVERVIEW_RECEIPT_COUNT)} />
      </section>
    </div>
  );
}

/** The workspace area: where the workspace lives and what it last did. */
export function WorkspaceOverview() {
  return <WithWorkspace>{(document) => <Overview document={document} />}</WithWorkspace>;
}
