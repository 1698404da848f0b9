import { useCallback, useEffect, useState } from "react";
import {
  addUserProfile,
  listenUserProfilesChanged,
  listUserProfiles,
  removeUserProfile,
  restartApp,
  switchUserProfile,
  type KeptEntry,
  type RemoveUserReceipt,
  type UserProfile,
  type UserRemoval,
} from "../bridge/localProfiles";
import type { AccountSection } from "../bridge/commands";
import { errorSentence } from "../bridge/talix";
import { useWorkspaceIfAny } from "./WorkspaceStore";
import { PlainWithDetails } from "./errorLine";

export const RESTART_PROMPT = "Restart TALIX OS to open this user's workspace.";

/**
 * A user's name: its label, else "User N" by its place in the list. The
 * core names users in its notes and receipts by the same rule
 * (user_profiles::user_name).
 */
export function userName(user: UserProfile, index: number): string {
  const label = user.label?.trim() ?? "";
  return label !== "" ? label : `User ${index + 1}`;
}

/** Whether the workspace this window shows lives in the user's folder (<install root>/users/<id>). */
export function isOpenUser(user: UserProfile, rootPath: string | null): boolean {
  if (rootPath === null) return false;
  const marker = `/users/${user.id}`;
  const at = rootPath.indexOf(marker);
  if (at < 0) return false;
  const after = rootPath.charAt(at + marker.length);
  return after === "" || after === "/";
}

/**
 * Accounts › Users on this PC: each local user with its label, whether an
 * account has claimed it and whether the next start opens it. Adding and
 * switching take effect at the next start, so both end in a restart prompt;
 * removing asks for the word REMOVE. The core's sentences are shown as
 * received, except a removal's file refusal, which is said in words with
 * the core's sentence under Details.
 */
/**
 * Whose a claimed user is, as a person reads it: the signed-in account's
 * e-mail address when it is that account's, else "another account" (the
 * reference, such as "account.7", names no one).
 */
export function ownerWords(accountRef: string | null, account: AccountSection | null): string {
  if (account !== null && account.accountId !== null && account.email !== null && accountRef === `account.${account.accountId}`)
    return account.email;
  return "another account";
}

/** The first line of a Remove user receipt, as a person reads it. */
export function removedLine(receipt: RemoveUserReceipt, name: string): string {
  const folder = receipt.directoryRemoved ? "its files" : "no files (it had none on this PC)";
  const keys = receipt.credentialEntriesDeleted === 1 ? "1 keyring entry" : `${receipt.credentialEntriesDeleted} keyring entries`;
  return `${name} was removed from this PC, with ${folder} and ${keys}.`;
}

/** One entry a removal kept, as a person reads it: which key, then why. */
export function keptLine(kept: KeptEntry): string {
  return kept.entry === null ? kept.reason : `${kept.entry}: ${kept.reason}`;
}

/** The keyring entries a removal could not delete, as a person reads it; the keyring's own words go under Details. */
export function failedLine(count: number): string {
  if (count === 1)
    return "1 keyring entry could not be deleted. You can delete it in your desktop's keyring; its name is under Details.";
  return `${count} keyring entries could not be deleted. You can delete them in your desktop's keyring; their names are under Details.`;
}

/** The entries a removal or a wipe kept, one line each (the same line once), after `intro`; nothing when none. */
export function KeptEntries({ id, intro, kept }: { id: string; intro: string; kept: readonly KeptEntry[] }) {
  if (kept.length === 0) return null;
  return (
    <>
      <p>{intro}</p>
      <ul id={id}>
        {[...new Set(kept.map(keptLine))].map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
    </>
  );
}

/** The entries that could not be deleted: how many, the keyring's words under Details (list `id`, count `id`-count). */
export function FailedEntries({ id, failures }: { id: string; failures: readonly string[] }) {
  if (failures.length === 0) return null;
  return (
    <>
      <p id={`${id}-count`}>{failedLine(failures.length)}</p>
      <details className="error-details">
        <summary>Details</summary>
        <ul id={id}>
          {failures.map((failure) => (
            <li key={failure}>{failure}</li>
          ))}
        </ul>
      </details>
    </>
  );
}

/**
 * What a removal that is not finished has left, and how it ends; `because`
 * says why its files could not be deleted just now, when this window tried.
 */
export function removalWords(removal: UserRemoval, because: string | null = null): string {
  if (removal.waitingForKeyring)
    return "Being removed. Its files are gone; its account session and keyring entries wait for the keyring to be unlocked, and TALIX OS finishes the removal as soon as it is.";
  const left = removal.filesLeft
    ? because === null
      ? "Some of its files are still on this PC, with its keyring entries."
      : `Some of its files could not be deleted, because ${because}; they are still on this PC, with its keyring entries.`
    : "Its keyring entries are still on this PC.";
  return `Being removed. ${left} TALIX OS finishes the removal when it next starts.`;
}

// What the system's refusal to delete a file means, by its error number,
// as the start-up note of an unfinished removal words it.
const REFUSALS: Readonly<Record<string, string>> = {
  "1": "permission was refused",
  "13": "permission was refused",
  "16": "a file in it is in use",
  "26": "a file in it is in use",
  "30": "the disk it is on can only be read",
  "5": "the disk reported an error",
};

const UNABLE_TO_REMOVE = "Unable to remove the user workspace: ";
const FINISHES_LATER = "TALIX OS finishes the removal when it next starts.";

function refusalOf(sentence: string): string {
  const number = /\(os error (\d+)\)/.exec(sentence)?.[1] ?? "";
  return REFUSALS[number] ?? "the system did not allow it";
}

/**
 * Why the files of a removal that finishes at the next start could not be
 * deleted now, or null for any other sentence: the user's row says it.
 */
export function deferredRemovalCause(sentence: string): string | null {
  if (!sentence.startsWith(UNABLE_TO_REMOVE) || !sentence.trimEnd().endsWith(FINISHES_LATER)) return null;
  return refusalOf(sentence);
}

/**
 * The plain sentence for a removal whose files could not be deleted (the
 * core's sentence ends in the system's error number), or null for any other
 * sentence.
 */
export function plainRemovalError(sentence: string): string | null {
  if (!sentence.startsWith(UNABLE_TO_REMOVE)) return null;
  const because = refusalOf(sentence);
  if (sentence.trimEnd().endsWith(FINISHES_LATER))
    return `This user is off the list, but some of its files could not be deleted, because ${because}. TALIX OS tries again when it next starts.`;
  return `This user could not be removed, because ${because}. Nothing was removed.`;
}

/** The error line of this view: the plain sentence first where there is one, the core's under Details. */
function UsersSentence({ sentence }: { sentence: string }) {
  const plain = plainRemovalError(sentence);
  if (plain === null)
    return (
      <p className="core-sentence" id="local-users-sentence" role="alert">
        {sentence}
      </p>
    );
  return <PlainWithDetails className="core-sentence" id="local-users-sentence" plain={plain} sentence={sentence} />;
}

const SIGN_OUT_WORDS: Readonly<Record<string, string>> = {
  queued: "Its account session is being signed out at the account service.",
  none: "It had no account session to sign out.",
  not_queued: "Its account session could not be signed out now; it was kept for a later sign-out.",
  waiting_for_keyring:
    "The keyring is locked, so its account session is not signed out yet and its keyring entries are still there. TALIX OS signs it out and deletes them as soon as the keyring is unlocked.",
};

function RemovedReceipt({ receipt, name }: { receipt: RemoveUserReceipt; name: string }) {
  return (
    <div id="local-users-removed" className="local-users-receipt" role="status">
      <p>{removedLine(receipt, name)}</p>
      {SIGN_OUT_WORDS[receipt.sessionSignOut] !== undefined && <p>{SIGN_OUT_WORDS[receipt.sessionSignOut]}</p>}
      <KeptEntries id="local-users-removed-kept" intro="These stay in the keyring:" kept={receipt.kept} />
      <FailedEntries id="local-users-removed-failed" failures={receipt.credentialEntriesFailed} />
    </div>
  );
}

export function LocalUsersPanel() {
  const [users, setUsers] = useState<UserProfile[] | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [restartDue, setRestartDue] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const [removed, setRemoved] = useState<{ receipt: RemoveUserReceipt; name: string } | null>(null);
  const load = useWorkspaceIfAny()?.load;
  const rootPath = load?.state === "loaded" ? load.document.rootPath : null;
  const account = load?.state === "loaded" ? load.document.account : null;

  const reload = useCallback(async () => {
    try {
      setUsers(await listUserProfiles());
    } catch (error) {
      setSentence(errorSentence(error));
    }
  }, []);
  // The core rewrites a user's claim and label when an account signs in, so
  // the list is read again whenever the signed-in account changes, not only
  // when the area opens.
  const accountKey =
    load?.state === "loading" ? "reading" : account === null ? null : `${account.accountId ?? ""}:${account.authorityRevision}`;
  useEffect(() => {
    if (accountKey !== "reading") void reload();
  }, [reload, accountKey]);
  // A removal that waited for the keyring finishes on its own once the
  // keyring opens: the list follows it instead of saying "Being removed"
  // until the area is opened again.
  useEffect(() => listenUserProfilesChanged(() => void reload()), [reload]);

  const run = async (work: () => Promise<unknown>, restart: boolean) => {
    setBusy(true);
    setSentence(null);
    setRemoved(null);
    try {
      await work();
      setRemoving(null);
      setTyped("");
      // The list is read again before the restart prompt shows, so the
      // prompt never stands beside a list without the change it is for.
      await reload();
      if (restart) setRestartDue(true);
    } catch (error) {
      setSentence(errorSentence(error));
      // A failed removal can have gone part of the way (the user off the
      // list, its files waiting for the next start): the list shows what is.
      await reload();
    } finally {
      setBusy(false);
    }
  };

  const restart = async () => {
    setBusy(true);
    try {
      await restartApp();
    } catch (error) {
      setSentence(errorSentence(error));
      setBusy(false);
    }
  };

  // A removal that could not finish is one state: its row says it, with the
  // cause, and no line under the list says it again.
  const cause = sentence === null ? null : deferredRemovalCause(sentence);
  const causeRow = cause === null ? undefined : users?.find((u) => u.id === removing && u.removal !== null);
  return (
    <section className="local-users" aria-labelledby="local-users-title">
      <h2 id="local-users-title">Users on this PC</h2>
      {users === null ? (
        <p>Reading the users…</p>
      ) : (
        <ul id="local-users-list">
          {users.map((user, index) =>
            user.removal !== null ? (
              <li key={user.id} data-profile-id={user.id} data-removal="true">
                <span className="local-user-label">{userName(user, index)}</span>
                <span className="local-user-removal">{removalWords(user.removal, user === causeRow ? cause : null)}</span>
                {user === causeRow && sentence !== null && (
                  <details className="error-details">
                    <summary>Details</summary>
                    <p className="error-original">{sentence}</p>
                  </details>
                )}
              </li>
            ) : (
              <li key={user.id} data-profile-id={user.id} data-open={isOpenUser(user, rootPath) ? "true" : undefined}>
                <span className="local-user-label">{userName(user, index)}</span>
                {isOpenUser(user, rootPath) && <span className="local-user-open">Open in this window</span>}
                <span className="local-user-claimed">
                  {user.claimed ? `Belongs to ${ownerWords(user.accountRef, account)}` : "No account has claimed it yet"}
                </span>
                {user.isActive ? (
                  <span className="local-user-next">Opens at the next start</span>
                ) : (
                  <span className="local-user-actions">
                    <button type="button" onClick={() => run(() => switchUserProfile(user.id), true)} disabled={busy}>
                      Switch
                    </button>
                    <button type="button" onClick={() => setRemoving(user.id)} disabled={busy}>
                      Remove
                    </button>
                  </span>
                )}
                {removing === user.id && (
                  <form
                    className="local-user-remove"
                    onSubmit={(event) => {
                      event.preventDefault();
                      const name = userName(user, index);
                      void run(async () => setRemoved({ receipt: await removeUserProfile(user.id, typed), name }), false);
                    }}
                  >
                    <label>
                      Type REMOVE to take this user off this PC
                      <input id="local-user-remove-word" value={typed} onChange={(e) => setTyped(e.target.value)} />
                    </label>
                    <button type="submit" disabled={busy}>
                      Remove this user
                    </button>
                  </form>
                )}
              </li>
            ),
          )}
        </ul>
      )}
      <button type="button" id="local-users-add" onClick={() => run(addUserProfile, true)} disabled={busy}>
        Add a user
      </button>
      {restartDue && (
        <p id="local-users-restart">
          {RESTART_PROMPT}{" "}
          <button type="button" id="local-users-restart-now" onClick={restart} disabled={busy}>
            Restart
          </button>
        </p>
      )}
      {removed !== null && <RemovedReceipt receipt={removed.receipt} name={removed.name} />}
      {sentence !== null && causeRow === undefined && <UsersSentence sentence={sentence} />}
    </section>
  );
}
