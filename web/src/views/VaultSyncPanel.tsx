import { useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { readVaultSyncProjection, type VaultEntry, type VaultIntent, type VaultSyncProjection } from "../bridge/vault";
import { ErrorLine } from "./errorLine";
import { providerName } from "./receiptWords";
import { healthWords, placesWords, policyWords, quotaWords } from "./vaultWords";
import { codeWords, localTime } from "./words";

// The key vault's metadata sync: what this device shares with its trusted
// devices (its redacted projection, readable while the vault is locked, or
// why it could not be read; an entry that cannot be shared is held back and
// shown in the Phone link area), and what the other devices shared back,
// grouped by device.

/** This device's redacted entries and deletions, read afresh at every `generation`. */
export function SharedWithDevices({ intent, generation }: { intent: VaultIntent; generation: number }) {
  const [projection, setProjection] = useState<VaultSyncProjection | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    readVaultSyncProjection(intent).then(
      (p) => {
        if (!live) return;
        setProjection(p);
        setError(null);
      },
      (e: unknown) => {
        if (!live) return;
        setProjection(null);
        setError(errorSentence(e));
      },
    );
    return () => {
      live = false;
    };
  }, [intent, generation]);
  return (
    <section className="vault-shared" aria-labelledby="vault-shared-title">
      <h3 id="vault-shared-title">Shared with your devices</h3>
      {error !== null && (
        <div className="vault-sync-blocked">
          <p>What this device shares could not be read:</p>
          <ErrorLine className="vault-error" sentence={error} />
        </div>
      )}
      {projection !== null && projection.entries.length === 0 && projection.tombstones.length === 0 && (
        <p className="vault-shared-none">Nothing is shared yet.</p>
      )}
      {projection !== null && projection.entries.length > 0 && (
        <table className="records vault-shared-entries">
          <thead>
            <tr>
              <th scope="col">Provider</th>
              <th scope="col">Label</th>
              <th scope="col">Status</th>
              <th scope="col">Role</th>
              <th scope="col">Health</th>
              <th scope="col">Quota</th>
              <th scope="col">Policy</th>
              <th scope="col">Shown on</th>
              <th scope="col">Revision</th>
              <th scope="col">Updated</th>
            </tr>
          </thead>
          <tbody>
            {projection.entries.map((e) => (
              <tr key={e.entryId} data-entry={e.entryId}>
                <td className="vault-shared-provider" data-provider={e.provider}>
                  {providerName(e.provider)}
                </td>
                <td className="vault-shared-label">{e.label}</td>
                <td className="vault-shared-status" data-status={e.status}>
                  {codeWords(e.status)}
                </td>
                <td className="vault-shared-role" data-role={e.selectionRole}>
                  {codeWords(e.selectionRole)}
                </td>
                <td data-state={e.healthState}>{healthWords(e.healthState)}</td>
                <td data-state={e.quotaState}>{quotaWords(e.quotaState)}</td>
                <td data-policy={e.syncPolicy}>{policyWords(e.syncPolicy)}</td>
                <td className="vault-shared-availability" data-availability={e.availability.join(" ")}>
                  {placesWords(e.availability)}
                </td>
                <td className="vault-shared-revision">{e.revision}</td>
                <td>{localTime(e.updatedAt)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {projection !== null && projection.tombstones.length > 0 && (
        <>
          <h4>Deleted</h4>
          <ul className="vault-shared-deletions">
            {projection.tombstones.map((t) => (
              <li key={t.entryId} data-entry={t.entryId} data-revision={t.revision}>
                {providerName(t.providerId)} key deleted {localTime(t.deletedAt)}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

/** What the other devices shared, one group per device in the order the core lists them (default first). */
export function OtherDevices({ remote }: { remote: readonly VaultEntry[] }) {
  const devices: { deviceId: string; entries: VaultEntry[] }[] = [];
  for (const entry of remote) {
    const last = devices[devices.length - 1];
    if (last !== undefined && last.deviceId === entry.deviceId) last.entries.push(entry);
    else devices.push({ deviceId: entry.deviceId, entries: [entry] });
  }
  return (
    <section className="vault-remote" aria-labelledby="vault-remote-title">
      <h3 id="vault-remote-title">Other devices</h3>
      {devices.length === 0 && <p className="vault-remote-none">No other device has shared its keys' names.</p>}
      {devices.map((d) => (
        <div className="vault-remote-device" key={d.deviceId} data-device={d.deviceId}>
          <h4>Another device</h4>
          <details className="vault-remote-device-details">
            <summary>Details</summary>
            Device id <code className="vault-remote-device-id">{d.deviceId}</code>
          </details>
          <ul>
            {d.entries.map((e) => (
              <li key={e.entryId} data-entry={e.entryId}>
                <span className="vault-remote-label">{e.friendlyLabel}</span> ({e.providerLabel}
                {e.isDefault ? ", default" : ""}, {codeWords(e.status).toLowerCase()}){" "}
                <span className="vault-remote-note">metadata only, secret not on this device</span>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}
