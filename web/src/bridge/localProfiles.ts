// The local users of this computer and the two workspace resets: list, add,
// switch and remove a user; Start fresh; Wipe everything and the restart
// that carries it out. Answers are checked for the fields the views read;
// the core's sentences pass through unchanged.
import { type Fields, flag, integer, list, listOf, optionalText, record, text, textItem } from "./shape";
import { invoke, listen, type Unlisten } from "./talix";

export interface UserProfile {
  readonly id: string;
  readonly label: string | null;
  readonly accountRef: string | null;
  readonly claimed: boolean;
  /** Whether the next start opens this user's workspace. */
  readonly isActive: boolean;
  /** A removal that began and is not finished; the next start finishes it. */
  readonly removal: UserRemoval | null;
}

export interface UserRemoval {
  /** Part of the user's folder is still on this PC. */
  readonly filesLeft: boolean;
  /** Its sign-out and keyring entries wait for the keyring to be unlocked. */
  readonly waitingForKeyring: boolean;
}

/** A keyring entry a removal left in place: which key, in words, and why. */
export interface KeptEntry {
  readonly entry: string | null;
  readonly reason: string;
}

export interface ClearedScope {
  readonly scope: string;
  readonly rowCount: number;
}

export interface StartFreshReceipt {
  readonly receiptId: string;
  readonly backupPath: string;
  readonly backupSha256: string;
  readonly cleared: readonly ClearedScope[];
  readonly preserved: readonly string[];
}

export interface WipeReceipt {
  readonly receiptId: string;
  readonly backupPath: string;
  readonly credentialEntriesDeleted: number;
  readonly credentialEntriesFailed: readonly string[];
  /** Each entry another local user still needs, named in words, with the reason it was left in place. */
  readonly kept: readonly KeptEntry[];
}

function parseProfile(value: unknown, where: string): UserProfile {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    label: optionalText(o, "label", where),
    accountRef: optionalText(o, "accountRef", where),
    claimed: flag(o, "claimed", where),
    isActive: flag(o, "isActive", where),
    removal:
      o["removal"] === undefined || o["removal"] === null
        ? null
        : parseRemoval(record(o["removal"], `${where}.removal`), `${where}.removal`),
  };
}

function parseRemoval(o: Fields, where: string): UserRemoval {
  // A core from before the keyring wait does not send it.
  const waiting = o["waitingForKeyring"];
  return { filesLeft: flag(o, "filesLeft", where), waitingForKeyring: waiting === undefined ? false : flag(o, "waitingForKeyring", where) };
}

export async function listUserProfiles(): Promise<UserProfile[]> {
  return listOf(await invoke("list_user_profiles"), "users", parseProfile);
}

/** The core's event when the users changed behind the list (a removal that waited for the keyring finished). */
export const USER_PROFILES_CHANGED_EVENT = "user-profiles://changed";

/** Calls `handler` each time the users changed behind the list. */
export function listenUserProfilesChanged(handler: () => void): Unlisten {
  return listen(USER_PROFILES_CHANGED_EVENT, () => handler());
}

/** Adds a user (or offers an unused one again); the new user opens at the next start. */
export async function addUserProfile(): Promise<string> {
  return text(record(await invoke("add_user_profile"), "added user"), "profileId", "added user");
}

export async function switchUserProfile(profileId: string): Promise<void> {
  await invoke("switch_user_profile", { profileId });
}

/** What Remove user did: what went with the user and what stayed, and why. */
export interface RemoveUserReceipt {
  readonly receiptId: string;
  readonly profileId: string;
  readonly label: string | null;
  readonly directoryRemoved: boolean;
  readonly credentialEntriesDeleted: number;
  readonly credentialEntriesFailed: readonly string[];
  /** Each entry that stayed, named in words, with the reason it was left in place. */
  readonly kept: readonly KeptEntry[];
  /** "queued", "none", "not_queued" or "waiting_for_keyring". */
  readonly sessionSignOut: string;
}

function keptEntry(item: unknown, at: string): KeptEntry {
  const one = record(item, at);
  return { entry: optionalText(one, "entry", at), reason: text(one, "reason", at) };
}

export async function removeUserProfile(profileId: string, confirm: string): Promise<RemoveUserReceipt> {
  const where = "Remove user receipt";
  const o = record(await invoke("remove_user_profile", { input: { profileId, confirm } }), where);
  return {
    receiptId: text(o, "receiptId", where),
    profileId: text(o, "profileId", where),
    label: optionalText(o, "label", where),
    directoryRemoved: flag(o, "directoryRemoved", where),
    credentialEntriesDeleted: integer(o, "credentialEntriesDeleted", where),
    credentialEntriesFailed: list(o, "credentialEntriesFailed", where, textItem),
    kept: list(o, "credentialEntriesKept", where, keptEntry),
    sessionSignOut: text(o, "sessionSignOut", where),
  };
}

export async function startFresh(confirmation: string, clearRuvek: boolean, clearMemory: boolean): Promise<StartFreshReceipt> {
  const where = "Start fresh receipt";
  const o = record(await invoke("start_fresh_app", { input: { confirmation, clearRuvek, clearMemory } }), where);
  return {
    receiptId: text(o, "receiptId", where),
    backupPath: text(o, "backupPath", where),
    backupSha256: text(o, "backupSha256", where),
    cleared: list(o, "cleared", where, (item, at) => {
      const scope = record(item, at);
      return { scope: text(scope, "scope", at), rowCount: integer(scope, "rowCount", at) };
    }),
    preserved: list(o, "preserved", where, textItem),
  };
}

export async function wipeEverything(confirmation: string): Promise<WipeReceipt> {
  const where = "Wipe everything receipt";
  const o = record(await invoke("wipe_everything", { input: { confirmation } }), where);
  return {
    receiptId: text(o, "receiptId", where),
    backupPath: text(o, "backupPath", where),
    credentialEntriesDeleted: integer(o, "credentialEntriesDeleted", where),
    credentialEntriesFailed: list(o, "credentialEntriesFailed", where, textItem),
    kept: list(o, "credentialEntriesKept", where, keptEntry),
  };
}

/** Ends this process and starts the program again: answers only when that failed. */
export async function restartApp(): Promise<void> {
  await invoke("restart_app");
}
