import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { readHeldBackEntries, repairHeldBackEntry, type HeldBackEntry, type VaultIntent } from "../bridge/vault";
import { ErrorLine } from "./errorLine";

// Vault keys the phone sync leaves on this computer because their stored
// details cannot be shared: each with its reason in plain words and one
// action (Repair where the provider list still knows the provider; else the
// way to remove it in the Key vault). Everything else keeps syncing.

type Held =
  | { state: "reading" }
  | { state: "read"; entries: HeldBackEntry[] }
  | { state: "failed"; sentence: string };

export function PhoneVaultHeldBack({ intent, generation }: { intent: VaultIntent; generation: number }) {
  const { expectedAccountRef, expectedAuthorityRevision } = intent;
  const [held, setHeld] = useState<Held>({ state: "reading" });
  const [repairing, setRepairing] = useState<string | null>(null);
  const [repairError, setRepairError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readHeldBackEntries({ expectedAccountRef, expectedAuthorityRevision }).then(
      (entries) => live && setHeld({ state: "read", entries }),
      (e: unknown) => live && setHeld({ state: "failed", sentence: errorSentence(e) }),
    );
    return () => {
      live = false;
    };
  }, [expectedAccountRef, expectedAuthorityRevision, generation]);

  const repair = useCallback(
    (entry: HeldBackEntry) => {
      setRepairing(entry.entryId);
      setRepairError(null);
      repairHeldBackEntry(intent, entry).then(
        (entries) => {
          setRepairing(null);
          setHeld({ state: "read", entries });
        },
        (e: unknown) => {
          setRepairing(null);
          setRepairError(errorSentence(e));
        },
      );
    },
    [intent],
  );

  if (held.state === "reading") return null;
  if (held.state === "failed")
    return <ErrorLine className="phone-vault-held-error" id="phone-vault-held-error" sentence={held.sentence} />;
  if (held.entries.length === 0) return null;
  return (
    <section className="phone-vault-held" id="phone-vault-held" aria-labelledby="phone-vault-held-title">
      <h3 id="phone-vault-held-title">Vault keys not shared with the phone</h3>
      <ul>
        {held.entries.map((entry) => (
          <li key={entry.entryId} data-entry={entry.entryId}>
            <strong className="phone-vault-held-label">{entry.friendlyLabel}</strong>{" "}
            <span className="phone-vault-held-reason">{entry.reason}</span>{" "}
            {entry.repairable ? (
              <button
                type="button"
                className="phone-vault-held-repair"
                disabled={repairing !== null}
                onClick={() => repair(entry)}
              >
                {repairing === entry.entryId ? "Repairing…" : "Repair"}
              </button>
            ) : (
              <span className="phone-vault-held-remove">Remove it in the Key vault area.</span>
            )}
          </li>
        ))}
      </ul>
      {repairError !== null && <ErrorLine className="phone-vault-held-error" sentence={repairError} />}
    </section>
  );
}
