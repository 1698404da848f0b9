// A start-up note in words. The notes are what start-up found and could not
// settle; some arrive as the core's codes ("account_session_cleanup_
// reconcile_authority_changed"), which read here as a sentence, the code
// kept for the note's Details.
import { codeWords } from "./words";

const CLEANUP_CHECK = "account_session_cleanup_reconcile_";

const CLEANUP_WORDS: Readonly<Record<string, string>> = {
  authority_changed:
    "The signed-in account changed while start-up checked the sign-out clean-up; the check runs again at the next start.",
  database_unavailable: "Start-up could not open the workspace database to check the sign-out clean-up.",
  authority_failed: "Start-up could not read which account is signed in, so the sign-out clean-up was not checked.",
  session_load_failed: "Start-up could not read the saved sign-in, so the sign-out clean-up was not checked.",
  query_failed: "Start-up could not read the sign-out clean-up it had queued.",
  identity_invalid: "A queued sign-out clean-up names an account that does not match; it was left as it is.",
  backup_mismatch: "The saved sign-in and its backup disagree; sign in again if TALIX OS asks you to.",
  backup_missing: "The backup of the saved sign-in is missing; sign in again if TALIX OS asks you to.",
  backup_repair_failed: "The backup of the saved sign-in could not be repaired; sign in again if TALIX OS asks you to.",
  displaced_queue_failed: "The sign-out of an earlier sign-in could not be queued; it is tried again at the next start.",
  arm_failed: "A queued sign-out clean-up could not be started; it is tried again at the next start.",
  session_restore_failed: "The saved sign-in could not be restored; sign in again.",
  cancel_failed: "A sign-out clean-up that is no longer needed could not be cancelled; it is tried again at the next start.",
  signed_out_session_delete_failed: "The sign-in of a signed-out account could not be removed; it is tried again at the next start.",
};

/** A note that is a bare code ("session_cleanup_pending") as a sentence. */
export function startupNoteWords(note: string): string {
  if (note.startsWith(CLEANUP_CHECK)) {
    const known = CLEANUP_WORDS[note.slice(CLEANUP_CHECK.length)];
    if (known !== undefined) return known;
    return `Start-up could not finish checking the sign-out clean-up (${codeWords(note.slice(CLEANUP_CHECK.length)).toLowerCase()}).`;
  }
  return `${codeWords(note)}.`;
}
