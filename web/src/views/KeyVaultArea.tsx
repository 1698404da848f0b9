import { useCallback, useEffect, useState, type FormEvent } from "react";
import type { AppState } from "../bridge/commands";
import { errorSentence } from "../bridge/talix";
import {
  claimLegacyCredential,
  createVaultEntry,
  deleteVaultEntry,
  intentOf,
  DEFAULT_NODE_KEY_SCOPES,
  listNodeKeys,
  lockVault,
  mintNodeKey,
  NODE_KEY_SCOPES,
  readVault,
  readVaultLockState,
  regenerateNodeKey,
  retryVaultCleanup,
  revealVaultEntry,
  revokeNodeKey,
  selectVaultEntry,
  unlockVault,
  updateVaultEntry,
  verifyVaultEntry,
  type LegacyCandidate,
  type NodeKey,
  type NodeKeyOutcome,
  type VaultEntry,
  type VaultIntent,
  type VaultOutcome,
  type VaultSnapshot,
} from "../bridge/vault";
import { AgentRuntimes } from "./AgentRuntimesPanel";
import { ErrorLine } from "./errorLine";
import { OtherDevices, SharedWithDevices } from "./VaultSyncPanel";
import { WithWorkspace } from "./WorkspaceStore";
import { healthWords, quotaWords, receiptLine } from "./vaultWords";
import { codeWords } from "./words";
import { agentWords, scopeWords } from "./stateWords";

export { healthWords, quotaWords, receiptLine };

// The "Key vault" area: the owner unlocks the vault, then manages provider
// keys (their secrets stay in the OS keyring; the view reads only whether one
// is stored, from each entry's localSecretState) and the node agent keys
// outside agents call this computer with.

export const SYNC_POLICIES = [
  { value: "desktop-only", label: "This desktop only" },
  { value: "local-device-only", label: "This device only" },
  { value: "shared-metadata", label: "Share the name with my devices (never the key)" },
  { value: "encrypted-trusted-device-sync-pending-grant", label: "Encrypted sync (after a grant)" },
] as const;

const PROVIDERS = [
  { value: "", label: "Detect from the key" },
  { value: "openai", label: "OpenAI" },
  { value: "anthropic", label: "Anthropic" },
  { value: "gemini", label: "Google Gemini" },
  { value: "grok", label: "Grok" },
  { value: "openrouter", label: "OpenRouter" },
  { value: "elevenlabs", label: "ElevenLabs" },
  { value: "deepgram", label: "Deepgram" },
  { value: "brave-search", label: "Brave Search" },
  { value: "custom-service", label: "Custom service" },
] as const;

/** What the owner reads about where an entry's key stands. */
// Where the key itself is; whether it was verified is the Health column's
// to say, once.
export function secretStateWords(state: string): string {
  switch (state) {
    case "available":
    case "stored-unverified":
      return "Stored on this computer";
    case "missing":
      return "Key missing from this computer: delete the entry and add the key again";
    case "cleanup-pending":
      return "Clean-up pending";
    case "revoked":
      return "Revoked";
    default:
      return "Metadata only";
  }
}

const NODE_KEY_STATES: Readonly<Record<string, string>> = { active: "Active", revoked: "Revoked" };

// The snapshot's fixed sentence about what synchronises, as a person reads it.
const SECRET_SYNC_WORDS: Readonly<Record<string, string>> = {
  "Secret transfer is unavailable until a trusted-device encryption grant is explicitly approved; only redacted metadata and tombstones sync now.":
    "Keys stay on this computer. Your other trusted devices see only each key's name and provider, and learn when one is deleted, until you approve sending keys to a device.",
};

type Busy = { readonly what: string } | null;

function AddKeyForm({
  onAdd,
  busy,
}: {
  onAdd: (entry: Parameters<typeof createVaultEntry>[1]) => Promise<boolean>;
  busy: boolean;
}) {
  const [provider, setProvider] = useState("");
  const [label, setLabel] = useState("");
  const [secret, setSecret] = useState("");
  const [priority, setPriority] = useState("0");
  const [isDefault, setIsDefault] = useState(false);
  const [policy, setPolicy] = useState("desktop-only");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onAdd({
      provider: provider === "" ? null : provider,
      friendlyLabel: label,
      secret,
      priority: Number.parseInt(priority, 10) || 0,
      isDefault,
      syncPolicy: policy,
    }).then((added) => {
      // A refused key stays in the form to correct and send again.
      if (!added) return;
      setSecret("");
      setLabel("");
      setPriority("0");
      setIsDefault(false);
    });
  };
  return (
    <form className="vault-add" aria-label="Add a key" onSubmit={submit}>
      <h3>Add a key</h3>
      <label>
        Provider
        <select id="vault-add-provider" value={provider} onChange={(e) => setProvider(e.target.value)}>
          {PROVIDERS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Name
        <input id="vault-add-label" value={label} onChange={(e) => setLabel(e.target.value)} />
      </label>
      <label>
        API key
        <input
          id="vault-add-secret"
          type="password"
          autoComplete="off"
          value={secret}
          onChange={(e) => setSecret(e.target.value)}
        />
      </label>
      <label>
        Priority
        <input id="vault-add-priority" inputMode="numeric" value={priority} onChange={(e) => setPriority(e.target.value)} />
      </label>
      <label>
        <input type="checkbox" checked={isDefault} onChange={(e) => setIsDefault(e.target.checked)} /> Make it the default
      </label>
      <label>
        Sync
        <select id="vault-add-policy" value={policy} onChange={(e) => setPolicy(e.target.value)}>
          {SYNC_POLICIES.map((p) => (
            <option key={p.value} value={p.value}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      <button type="submit" id="vault-add-submit" disabled={busy || label.trim() === "" || secret.trim() === ""}>
        Add key
      </button>
    </form>
  );
}

function EditForm({
  entry,
  onSave,
  onCancel,
}: {
  entry: VaultEntry;
  onSave: (edit: Parameters<typeof updateVaultEntry>[2]) => void;
  onCancel: () => void;
}) {
  const [label, setLabel] = useState(entry.friendlyLabel);
  const [priority, setPriority] = useState(String(entry.priority));
  const [policy, setPolicy] = useState(entry.syncPolicy);
  return (
    <form
      className="vault-edit"
      aria-label={`Edit ${entry.friendlyLabel}`}
      onSubmit={(e) => {
        e.preventDefault();
        onSave({ friendlyLabel: label, priority: Number.parseInt(priority, 10) || 0, isDefault: entry.isDefault, syncPolicy: policy });
      }}
    >
      <input aria-label="Name" value={label} onChange={(e) => setLabel(e.target.value)} />
      <input aria-label="Priority" value={priority} onChange={(e) => setPriority(e.target.value)} />
      <select aria-label="Sync" value={policy} onChange={(e) => setPolicy(e.target.value)}>
        {SYNC_POLICIES.map((p) => (
          <option key={p.value} value={p.value}>
            {p.label}
          </option>
        ))}
      </select>
      <button type="submit">Save</button>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}

function EntryRow({
  entry,
  run,
  busy,
  intent,
}: {
  entry: VaultEntry;
  run: (what: string, action: () => Promise<VaultOutcome>) => void;
  busy: Busy;
  intent: VaultIntent;
}) {
  const [revealed, setRevealed] = useState<string | null>(null);
  const [revealError, setRevealError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [editing, setEditing] = useState(false);
  const active = entry.status === "active";
  const verifying = busy?.what === `verify:${entry.entryId}`;
  const reveal = async () => {
    setRevealError(null);
    try {
      setRevealed(await revealVaultEntry(intent, entry));
    } catch (error) {
      setRevealError(errorSentence(error));
    }
  };
  return (
    <tr data-entry-id={entry.entryId}>
      <td className="vault-provider">{entry.providerLabel}</td>
      <td className="vault-label">
        {editing ? (
          <EditForm
            entry={entry}
            onCancel={() => setEditing(false)}
            onSave={(edit) => {
              setEditing(false);
              run(`edit:${entry.entryId}`, () => updateVaultEntry(intent, entry, edit));
            }}
          />
        ) : (
          entry.friendlyLabel
        )}
      </td>
      <td className="vault-default">{entry.isDefault ? "Default" : ""}</td>
      <td className="vault-priority">{entry.priority}</td>
      <td className="vault-health" data-state={entry.healthState}>
        {verifying ? "Verifying…" : healthWords(entry.healthState, entry.healthReason)}
      </td>
      <td className="vault-quota" data-state={entry.quotaState}>
        {quotaWords(entry.quotaState)}
      </td>
      <td className="vault-secret-state" data-state={entry.localSecretState}>
        {secretStateWords(entry.localSecretState)}
        {revealed !== null && (
          <code className="vault-revealed" aria-label={`Key of ${entry.friendlyLabel}`}>
            {revealed}
          </code>
        )}
        {revealError !== null && <ErrorLine className="vault-reveal-error" sentence={revealError} />}
      </td>
      <td className="record-actions">
        {entry.localSecretState === "cleanup-pending" && (
          <button type="button" className="vault-retry" onClick={() => run(`retry:${entry.entryId}`, () => retryVaultCleanup(intent, entry))}>
            Retry cleanup
          </button>
        )}
        {active && (
          <>
            <button type="button" className="vault-edit-open" onClick={() => setEditing(true)}>
              Edit
            </button>
            {!entry.isDefault && (
              <button type="button" className="vault-set-default" onClick={() => run(`select:${entry.entryId}`, () => selectVaultEntry(intent, entry))}>
                Set default
              </button>
            )}
            <button
              type="button"
              className="vault-verify"
              disabled={verifying}
              onClick={() => run(`verify:${entry.entryId}`, () => verifyVaultEntry(intent, entry))}
            >
              Verify
            </button>
            {revealed === null ? (
              <button type="button" className="vault-reveal" onClick={() => void reveal()}>
                Reveal
              </button>
            ) : (
              <button type="button" className="vault-hide" onClick={() => setRevealed(null)}>
                Hide
              </button>
            )}
            {confirming ? (
              <>
                <button
                  type="button"
                  className="danger vault-confirm-delete"
                  onClick={() => {
                    setConfirming(false);
                    run(`delete:${entry.entryId}`, () => deleteVaultEntry(intent, entry));
                  }}
                >
                  Confirm delete
                </button>
                <button type="button" onClick={() => setConfirming(false)}>
                  Keep
                </button>
              </>
            ) : (
              <button type="button" className="vault-delete" onClick={() => setConfirming(true)}>
                Delete
              </button>
            )}
          </>
        )}
      </td>
    </tr>
  );
}

function LegacyRow({
  candidate,
  onClaim,
}: {
  candidate: LegacyCandidate;
  onClaim: (candidate: LegacyCandidate) => void;
}) {
  const [confirmed, setConfirmed] = useState(false);
  return (
    <li className="vault-legacy" data-quarantine-id={candidate.quarantineId}>
      <span>
        {candidate.providerLabel} key from provider setup
        {candidate.ownership === "unowned-needs-confirmation" ? " (no account recorded)" : ""}
      </span>
      <label>
        <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} /> This key is
        mine; move it into the vault
      </label>
      <button type="button" disabled={!confirmed} onClick={() => onClaim(candidate)}>
        Claim
      </button>
    </li>
  );
}

function NodeKeys({ intent }: { intent: VaultIntent }) {
  const [keys, setKeys] = useState<readonly NodeKey[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<NodeKeyOutcome | null>(null);
  const [agentId, setAgentId] = useState("");
  const [label, setLabel] = useState("");
  const [scopes, setScopes] = useState<readonly string[]>(DEFAULT_NODE_KEY_SCOPES);
  const toggleScope = (scope: string, on: boolean) =>
    setScopes((current) => NODE_KEY_SCOPES.filter((s) => (s === scope ? on : current.includes(s))));
  const refresh = useCallback(async () => {
    try {
      setKeys((await listNodeKeys(intent)).keys);
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
  }, [intent]);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  const act = async (action: () => Promise<NodeKeyOutcome>, done?: () => void) => {
    try {
      const outcome = await action();
      if (outcome.revealedKey !== null) setShown(outcome);
      setError(null);
      done?.();
      await refresh();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  // After a mint the form starts again for the next key; a refused mint
  // keeps what was typed, to correct.
  const clearMint = () => {
    setAgentId("");
    setLabel("");
    setScopes(DEFAULT_NODE_KEY_SCOPES);
  };
  return (
    <section className="vault-node-keys" aria-labelledby="vault-node-keys-title">
      <h3 id="vault-node-keys-title">Node agent keys</h3>
      {error !== null && <ErrorLine className="vault-node-error" sentence={error} />}
      {shown !== null && (
        <div role="dialog" aria-label="New node agent key" className="vault-key-dialog">
          <p>
            The key of {shown.entry.label} is shown this once. Copy it into the agent now; TALIX OS keeps only its
            hash.
          </p>
          <code id="vault-node-key-text">{shown.revealedKey}</code>
          <button type="button" className="vault-key-done" onClick={() => setShown(null)}>
            I have copied it
          </button>
        </div>
      )}
      {keys !== null && keys.length === 0 && <p className="vault-node-none">No node agent keys yet.</p>}
      {keys !== null && keys.length > 0 && (
        <table className="records vault-node-list">
          <thead>
            <tr>
              <th scope="col">Agent</th>
              <th scope="col">Name</th>
              <th scope="col">Scopes</th>
              <th scope="col">State</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {keys.map((k) => (
              <tr key={k.keyId} data-key-id={k.keyId}>
                <td title={k.agentId}>{agentWords(k.agentId)}</td>
                <td>{k.label}</td>
                <td title={k.scopes.join(", ")}>{k.scopes.map(scopeWords).join(", ")}</td>
                <td className="vault-node-state" data-state={k.state}>
                  {codeWords(k.state, NODE_KEY_STATES)}
                </td>
                <td className="record-actions">
                  {k.state === "active" && (
                    <button type="button" className="vault-revoke" onClick={() => void act(() => revokeNodeKey(intent, k))}>
                      Revoke
                    </button>
                  )}
                  <button type="button" className="vault-regenerate" onClick={() => void act(() => regenerateNodeKey(intent, k))}>
                    Regenerate
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <form
        className="vault-mint"
        aria-label="Mint a node agent key"
        onSubmit={(e) => {
          e.preventDefault();
          void act(() => mintNodeKey(intent, agentId, label, scopes), clearMint);
        }}
      >
        <label>
          Agent id
          <input id="vault-mint-agent" value={agentId} onChange={(e) => setAgentId(e.target.value)} />
        </label>
        <label>
          Key name
          <input id="vault-mint-label" value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <fieldset className="vault-mint-scopes">
          <legend>Scopes</legend>
          {NODE_KEY_SCOPES.map((scope) => (
            <label key={scope}>
              <input
                type="checkbox"
                value={scope}
                checked={scopes.includes(scope)}
                onChange={(e) => toggleScope(scope, e.target.checked)}
              />
              {scopeWords(scope)}
            </label>
          ))}
        </fieldset>
        <button
          type="submit"
          id="vault-mint-submit"
          disabled={agentId.trim() === "" || label.trim() === "" || scopes.length === 0}
        >
          Mint key
        </button>
      </form>
    </section>
  );
}

function UnlockedVault({ intent, onLock, generation }: { intent: VaultIntent; onLock: () => void; generation: number }) {
  const [snapshot, setSnapshot] = useState<VaultSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  useEffect(() => {
    let live = true;
    readVault(intent).then(
      (s) => live && setSnapshot(s),
      (e: unknown) => live && setError(errorSentence(e)),
    );
    return () => {
      live = false;
    };
  }, [intent, generation]);
  const run = (what: string, action: () => Promise<VaultOutcome>): Promise<boolean> => {
    setBusy({ what });
    setError(null);
    return action().then(
      (outcome) => {
        setSnapshot(outcome.snapshot);
        setBusy(null);
        return true;
      },
      (e: unknown) => {
        setError(errorSentence(e));
        setBusy(null);
        return false;
      },
    );
  };
  return (
    <>
      <p className="vault-lock-line">
        The vault is unlocked.{" "}
        <button type="button" id="vault-lock" onClick={onLock}>
          Lock
        </button>
      </p>
      {error !== null && <ErrorLine className="vault-error" sentence={error} />}
      {snapshot === null && error === null && <p>Reading the vault…</p>}
      {snapshot !== null && (
        <>
          {snapshot.localEntries.length === 0 ? (
            <p className="vault-none">No keys in the vault yet.</p>
          ) : (
            <table className="records vault-entries">
              <thead>
                <tr>
                  <th scope="col">Provider</th>
                  <th scope="col">Name</th>
                  <th scope="col">Default</th>
                  <th scope="col">Priority</th>
                  <th scope="col">Health</th>
                  <th scope="col">Quota</th>
                  <th scope="col">Key</th>
                  <th scope="col">
                    <span className="visually-hidden">Actions</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {snapshot.localEntries.map((e) => (
                  <EntryRow key={e.entryId} entry={e} run={run} busy={busy} intent={intent} />
                ))}
              </tbody>
            </table>
          )}
          <AddKeyForm busy={busy !== null} onAdd={(entry) => run("add", () => createVaultEntry(intent, entry))} />
          {snapshot.legacyCandidates.length > 0 && (
            <section className="vault-legacy-list" aria-label="Keys from provider setup">
              <h3>Keys from provider setup</h3>
              <ul>
                {snapshot.legacyCandidates.map((c) => (
                  <LegacyRow
                    key={c.quarantineId}
                    candidate={c}
                    onClaim={(candidate) =>
                      run(`claim:${candidate.quarantineId}`, () =>
                        claimLegacyCredential(intent, candidate, `${candidate.providerLabel} (from setup)`),
                      )
                    }
                  />
                ))}
              </ul>
            </section>
          )}
          <section className="vault-receipts" aria-label="Recent changes">
            <h3>Recent changes</h3>
            <ul>
              {snapshot.receipts.slice(0, 10).map((r) => (
                <li key={r.receiptId} data-detail={r.detailCode} data-action={r.action} data-result={r.result}>
                  {receiptLine(r)}
                </li>
              ))}
            </ul>
            <p className="vault-sync-message">{SECRET_SYNC_WORDS[snapshot.secretSyncMessage] ?? snapshot.secretSyncMessage}</p>
          </section>
          <OtherDevices remote={snapshot.remoteMetadata} />
        </>
      )}
      <NodeKeys intent={intent} />
    </>
  );
}

function VaultFor({ intent }: { intent: VaultIntent }) {
  const [unlocked, setUnlocked] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  useEffect(() => {
    let live = true;
    readVaultLockState(intent).then(
      (u) => live && setUnlocked(u),
      (e: unknown) => live && setError(errorSentence(e)),
    );
    return () => {
      live = false;
    };
  }, [intent]);
  const change = (action: (intent: VaultIntent) => Promise<boolean>) =>
    action(intent).then(
      (u) => {
        setUnlocked(u);
        setError(null);
      },
      (e: unknown) => setError(errorSentence(e)),
    );
  return (
    <div className="vault-area">
      {error !== null && <ErrorLine className="vault-error" sentence={error} />}
      {unlocked === false && (
        <p className="vault-lock-line">
          The vault is locked.{" "}
          <button type="button" id="vault-unlock" onClick={() => void change(unlockVault)}>
            Unlock
          </button>
        </p>
      )}
      {unlocked === true && (
        <UnlockedVault intent={intent} generation={generation} onLock={() => void change(lockVault)} />
      )}
      <p className="vault-refresh-line">
        <button type="button" id="vault-refresh" onClick={() => setGeneration((g) => g + 1)}>
          Refresh
        </button>
      </p>
      <SharedWithDevices intent={intent} generation={generation} />
      <AgentRuntimes />
    </div>
  );
}

export function KeyVaultArea() {
  return (
    <WithWorkspace>
      {(document: AppState) => {
        const intent = intentOf(document.account.accountId, document.account.authorityRevision);
        if (intent === null) return <p className="vault-signed-out">Sign in to open the key vault.</p>;
        return <VaultFor key={`${intent.expectedAccountRef}:${intent.expectedAuthorityRevision}`} intent={intent} />;
      }}
    </WithWorkspace>
  );
}
