import { useState } from "react";
import {
  restartApp,
  startFresh,
  wipeEverything,
  type StartFreshReceipt,
  type WipeReceipt,
} from "../bridge/localProfiles";
import { errorSentence } from "../bridge/talix";
import { FailedEntries, KeptEntries } from "./LocalUsersPanel";
import { repairStatusChanged } from "./repairStatusLive";

export const START_FRESH_BUSY = "Copying and checking the workspace database before anything is cleared…";
export const WIPE_BUSY = "Copying the workspace database and removing the keyring entries…";

/**
 * Settings › Start fresh and Wipe everything. Start fresh clears this
 * account's phone-link state (and, when chosen, its Ruvek conversations and
 * the local memory) after a proven copy, and shows the receipt: the copy's
 * path and SHA-256, the rows cleared per scope and what was kept. Wipe
 * everything schedules the workspace's removal for the next start and lists
 * the keyring entries it could not delete; Restart carries it out. Each asks
 * for its word typed exactly; the core's sentences are shown as received.
 */
export function WorkspaceResetPanel() {
  const [freshWord, setFreshWord] = useState("");
  const [clearRuvek, setClearRuvek] = useState(false);
  const [clearMemory, setClearMemory] = useState(false);
  const [wipeWord, setWipeWord] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [fresh, setFresh] = useState<StartFreshReceipt | null>(null);
  const [wipe, setWipe] = useState<WipeReceipt | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);

  const run = async (label: string, work: () => Promise<void>) => {
    setBusy(label);
    setSentence(null);
    try {
      await work();
    } catch (error) {
      setSentence(errorSentence(error));
    } finally {
      setBusy(null);
    }
  };

  return (
    <section className="workspace-reset" aria-labelledby="workspace-reset-title">
      <h2 id="workspace-reset-title">Start fresh or wipe everything</h2>
      <form
        id="start-fresh"
        onSubmit={(event) => {
          event.preventDefault();
          void run(START_FRESH_BUSY, async () => {
            setFresh(await startFresh(freshWord, clearRuvek, clearMemory));
            // The notes of the start-up that this clears are done now.
            repairStatusChanged();
          });
        }}
      >
        <h3>Start fresh</h3>
        <label>
          Type RESET to start fresh
          <input id="start-fresh-word" value={freshWord} onChange={(e) => setFreshWord(e.target.value)} />
        </label>
        <label>
          <input
            type="checkbox"
            id="start-fresh-ruvek"
            checked={clearRuvek}
            onChange={(e) => setClearRuvek(e.target.checked)}
          />
          Also clear Ruvek conversations and runs
        </label>
        <label>
          <input
            type="checkbox"
            id="start-fresh-memory"
            checked={clearMemory}
            onChange={(e) => setClearMemory(e.target.checked)}
          />
          Also clear the local memory
        </label>
        <button type="submit" id="start-fresh-run" disabled={busy !== null}>
          Start fresh
        </button>
      </form>
      {fresh !== null && (
        <div id="start-fresh-receipt">
          <dl className="facts">
            <div>
              <dt>Backup</dt>
              <dd id="start-fresh-backup">{fresh.backupPath}</dd>
            </div>
            <div>
              <dt>SHA-256</dt>
              <dd id="start-fresh-sha256">{fresh.backupSha256}</dd>
            </div>
          </dl>
          <h4>Cleared</h4>
          <ul id="start-fresh-cleared">
            {fresh.cleared.map((scope) => (
              <li key={scope.scope}>
                {scope.scope}: {scope.rowCount} rows
              </li>
            ))}
          </ul>
          <h4>Kept</h4>
          <ul id="start-fresh-kept">
            {fresh.preserved.map((label) => (
              <li key={label}>{label}</li>
            ))}
          </ul>
        </div>
      )}

      <form
        id="wipe-everything"
        onSubmit={(event) => {
          event.preventDefault();
          void run(WIPE_BUSY, async () => {
            setWipe(await wipeEverything(wipeWord));
          });
        }}
      >
        <h3>Wipe everything</h3>
        <label>
          Type WIPE to erase this user's workspace and its keyring entries
          <input id="wipe-word" value={wipeWord} onChange={(e) => setWipeWord(e.target.value)} />
        </label>
        <button type="submit" id="wipe-run" disabled={busy !== null || wipe !== null}>
          Wipe everything
        </button>
      </form>
      {wipe !== null && (
        <div id="wipe-receipt">
          <p>
            The workspace is removed when TALIX OS restarts. Its database was copied to{" "}
            <span id="wipe-backup">{wipe.backupPath}</span>; {wipe.credentialEntriesDeleted} keyring entries were
            removed.
          </p>
          <KeptEntries
            id="wipe-kept"
            intro="Keyring entries that other users of this computer still need were kept:"
            kept={wipe.kept}
          />
          <FailedEntries id="wipe-failed" failures={wipe.credentialEntriesFailed} />
          <button type="button" id="wipe-restart" onClick={() => run("Restarting…", restartApp)} disabled={busy !== null}>
            Restart
          </button>
        </div>
      )}
      {busy !== null && (
        <p id="workspace-reset-busy" role="status">
          {busy}
        </p>
      )}
      {sentence !== null && (
        <p className="core-sentence" id="workspace-reset-sentence" role="alert">
          {sentence}
        </p>
      )}
    </section>
  );
}
