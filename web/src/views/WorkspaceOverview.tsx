import { useEffect, useState } from "react";
import { RECONNECT_REQUIRED_STATUS, type AccountSection, type AppState, type Receipt } from "../bridge/commands";
import { readRuvekRuntimeSnapshot } from "../bridge/ruvek";
import { SignInAction, useGo } from "./navigation";
import { providerMethodLabel, STATUS_LABELS } from "./providerWords";
import { ReceiptCodes } from "./ReceiptCodes";
import { providerName, receiptAction, receiptResult, receiptTarget, recordNames } from "./receiptWords";
import { WithWorkspace } from "./WorkspaceStore";
import { shownProviderName, useServerInUse } from "./providerShownName";
import type { CompatibleServer } from "../bridge/compatibleServers";
import { localTime } from "./words";

/** One step of the way to a first answer: done, or what is missing. */
export interface SetupStep {
  readonly id: "sign-in" | "provider" | "conversation";
  readonly title: string;
  readonly done: boolean;
  readonly note: string;
}

const PROVIDER_STATUS_NOTES: Readonly<Record<string, string>> = {
  stored_unverified: "Your provider key is saved but not verified. Verify it in Providers.",
  oauth_pending: "The provider sign-in has not finished yet.",
  oauth_error: "The provider sign-in failed. Try again in Providers.",
  skipped: "You skipped this step. Choose an API key, a subscription sign-in or the built-in model.",
};

/** The three steps to a first answer, from the workspace document and whether a conversation exists. */
export function setupSteps(document: AppState, hasConversation: boolean | null, server: CompatibleServer | null = null): SetupStep[] {
  // A sign-in the service would not renew is no sign-in: nothing runs for it
  // until the user signs in again.
  const renewalRefused = document.account.status === RECONNECT_REQUIRED_STATUS;
  const signedIn = document.account.signedIn && !renewalRefused;
  const provider = document.provider;
  const ready = provider.assistantAvailable === true;
  const status = typeof provider.status === "string" ? provider.status : "";
  const name = typeof provider.provider === "string" && provider.provider !== "" ? provider.provider : null;
  return [
    {
      id: "sign-in",
      title: "Sign in",
      done: signedIn,
      note: signedIn
        ? accountSummary(document.account)
        : renewalRefused
          ? "Use “Sign in again” at the top of this page."
          : "Your settings, providers and memory belong to your account.",
    },
    {
      id: "provider",
      title: "Choose a model provider",
      done: signedIn && ready,
      note: !signedIn
        ? "After signing in: an API key, a subscription sign-in, or the built-in model."
        : ready
          ? `Ready${name === null ? "" : `: ${shownProviderName(name, server)}`}.`
          : (PROVIDER_STATUS_NOTES[status] ?? "Add an API key, sign in with a subscription, or use the built-in model."),
    },
    {
      id: "conversation",
      title: "Start a conversation",
      done: signedIn && ready && hasConversation === true,
      note:
        signedIn && ready
          ? hasConversation === true
            ? "Ruvek has answered you before."
            : "Write to Ruvek."
          : "Once a provider is ready.",
    },
  ];
}

function SetupSteps({ document }: { document: AppState }) {
  const go = useGo();
  const ready = document.account.signedIn && document.provider.assistantAvailable === true;
  const [hasConversation, setHasConversation] = useState<boolean | null>(null);
  const server = useServerInUse(typeof document.provider.provider === "string" ? document.provider.provider : "", String(document.provider.updatedAt ?? ""));
  useEffect(() => {
    if (!ready) return;
    let live = true;
    readRuvekRuntimeSnapshot().then(
      (snapshot) => live && setHasConversation(snapshot.conversations.length > 0),
      () => live && setHasConversation(null),
    );
    return () => {
      live = false;
    };
  }, [ready]);
  const steps = setupSteps(document, hasConversation, server);
  const next = steps.find((s) => !s.done);
  return (
    <section aria-labelledby="setup-steps-title" className="setup-steps">
      <h2 id="setup-steps-title">Getting started</h2>
      <ol>
        {steps.map((step) => (
          <li key={step.id} id={`setup-step-${step.id}`} data-done={step.done ? "true" : "false"}>
            <span className="setup-step-mark" aria-hidden="true">
              {step.done ? "✓" : "○"}
            </span>
            <div>
              <strong>{step.title}</strong>
              <span className="visually-hidden">{step.done ? " (done)" : " (to do)"}</span>
              <p className="setup-step-note">{step.note}</p>
              {/* A refused renewal has its one "Sign in again" in the notice above the area. */}
              {step === next && step.id === "sign-in" && document.account.status !== RECONNECT_REQUIRED_STATUS && (
                <SignInAction id="setup-sign-in" />
              )}
              {step === next && step.id === "provider" && (
                <button type="button" className="primary" id="setup-provider" onClick={() => go("providers")}>
                  Set up a provider
                </button>
              )}
              {step.id === "conversation" && steps[1]!.done && (
                <button type="button" className={step.done ? undefined : "primary"} id="setup-conversation" onClick={() => go("ruvek")}>
                  {step.done ? "Open Ruvek" : "Start a conversation"}
                </button>
              )}
            </div>
          </li>
        ))}
      </ol>
    </section>
  );
}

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
  // A sign-in the service would not renew is no sign-in.
  if (account.status === RECONNECT_REQUIRED_STATUS) return who === null ? "Not signed in" : `Not signed in (last as ${who})`;
  return who === null ? "Signed in" : `Signed in as ${who}`;
}

// The provider's status and method words read as the provider setup shows them.
function providerWords(key: string, value: string): string {
  if (key === "status") return STATUS_LABELS[value] ?? value;
  if (key === "method") return providerMethodLabel(value);
  if (key === "provider") return providerName(value);
  if (key === "updatedAt") return localTime(value);
  return value;
}

function ProviderSummary({ provider }: { provider: AppState["provider"] }) {
  const rows = PROVIDER_FIELDS.flatMap(({ key, label }) => {
    const raw = shown(provider[key]);
    const value = raw === null ? null : providerWords(key, raw);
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

function ReceiptTable({ receipts, document }: { receipts: readonly Receipt[]; document: AppState }) {
  if (receipts.length === 0) return <p className="overview-receipts-none">No receipts yet.</p>;
  const names = recordNames(document);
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
              <time dateTime={r.timestamp}>{localTime(r.timestamp)}</time>
            </td>
            <td className="receipt-action">{receiptAction(r.action)}</td>
            <td className="receipt-target">{receiptTarget(r.target, document.account, names)}</td>
            <td className="receipt-result" data-result={r.result}>
              {receiptResult(r.result)}
              <ReceiptCodes receipt={r} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Overview({ document }: { document: AppState }) {
  const { account } = document;
  const renewalRefused = account.status === RECONNECT_REQUIRED_STATUS;
  const signedIn = account.signedIn && !renewalRefused;
  return (
    <div className="workspace-overview">
      <SetupSteps document={document} />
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
        <p className={`overview-account overview-account-${signedIn ? "in" : "out"}`}>{accountSummary(account)}</p>
        {/* The notice above the area says a refused renewal; the core's own words would say it twice. */}
        {!renewalRefused && <p className="overview-account-message">{account.message}</p>}
        {!account.signedIn && <SignInAction id="overview-sign-in" />}
      </section>
      <section aria-labelledby="overview-provider-title">
        <h2 id="overview-provider-title">Provider</h2>
        <ProviderSummary provider={document.provider} />
      </section>
      <section aria-labelledby="overview-receipts-title">
        <h2 id="overview-receipts-title">Newest receipts</h2>
        <ReceiptTable receipts={document.receipts.slice(0, OVERVIEW_RECEIPT_COUNT)} document={document} />
      </section>
    </div>
  );
}

/** The workspace area: where the workspace lives and what it last did. */
export function WorkspaceOverview() {
  return <WithWorkspace>{(document) => <Overview document={document} />}</WithWorkspace>;
}
