// An error sentence as the user reads it. The core's sentences are exact
// (callers branch on them); where one says something a newcomer cannot act
// on as written, a plain sentence with the next step comes first and the
// core's own sentence stays under "Details":
// - a service that could not be reached (the transfer library's words, such
//   as "Couldn't connect to server"): what to check, then try again;
// - a provider that refused its API key: enter the key again;
// - a Key vault action the keyring refused (a bare code such as
//   "vault_secure_storage_read_failed"): what happened and what to do;
// - data synced with the phone that is locked or damaged (the core's
//   "continuity_crypto." sentences): what it means and what to do;
// - a folder import past its size or depth limit: what the user can do;
// - a Teams seat's result that was not the summary Teams asks for ("typed
//   snapshot"): what happened and what to try;
// - an account that is signed out or whose session ended: the account
//   notice with "Sign in" or "Sign in again" (see accountNotice.tsx), said
//   once per area;
// - a workspace whose record of the signed-in account is damaged or could
//   not be read (the core's "account_authority_repair_required: "
//   sentences): what it means, and that signing in cannot repair it (see
//   authorityWords.ts).
// Any other sentence is shown exactly as received.
import { useEffect, useRef } from "react";
import { AccountNotice, accountProblem, useReportAccountProblem } from "./accountNotice";
import { plainAuthorityError } from "./authorityWords";
import { plainContinuityError } from "./continuityWords";

const UNREACHABLE = [
  "couldn't connect to server",
  "could not connect to server",
  "failed to connect",
  "connection refused",
  "could not resolve host",
  "couldn't resolve host",
  "network is unreachable",
  "no route to host",
  "connection timed out",
  "connection reset",
];

/** The plain sentence for a failure to reach a service, or null for any other sentence. */
export function plainConnectionError(sentence: string): string | null {
  const lower = sentence.toLowerCase();
  if (!UNREACHABLE.some((words) => lower.includes(words))) return null;
  const named = /^Unable to reach (.+?)(?: at | sign-in| sign-out|:)/.exec(sentence) ?? /^(\w[\w .-]{0,40}?) request failed:/.exec(sentence);
  const who = named?.[1] === undefined ? "the service" : named[1].trim();
  return `TALIX OS could not connect to ${who}. Check your network connection, or the service address if you set one, then try again.`;
}

/**
 * The plain sentence for a provider that refused its API key (the live
 * check's or a run's HTTP 401 or 403), or null for any other sentence.
 */
export function plainKeyError(sentence: string): string | null {
  const check = /^(.+?) API-key verification failed against .* with HTTP 40[13]\b/.exec(sentence);
  const run = /^(.+?) (?:rejected the credential|refused the request) \(HTTP 40[13]\)/.exec(sentence);
  const generic = /^Provider live verification failed against .* with HTTP 40[13]\b/.test(sentence);
  const who = check?.[1] ?? run?.[1] ?? (generic ? "The provider" : null);
  if (who === null) return null;
  return `${who} did not accept this API key. Check the key, enter it again and save.`;
}

/** The keyring's answers to a Key vault action, which the core gives as bare codes. */
const VAULT_KEYRING_WORDS: Readonly<Record<string, string>> = {
  vault_secure_storage_read_failed:
    "TALIX OS could not read this key from this computer's keyring: it may have been deleted there by another program. Add the key again in Key vault.",
  vault_secure_storage_locked:
    "This computer's keyring is locked, so TALIX OS could not read this key. The key is still there: unlock the keyring when the desktop asks, then try again.",
  vault_secure_storage_write_failed:
    "TALIX OS could not save this key in this computer's keyring. Check that the keyring is unlocked, then try again.",
  vault_secure_storage_delete_failed:
    "TALIX OS could not delete this key from this computer's keyring. Check that the keyring is unlocked, then try again.",
  vault_secure_storage_unavailable:
    "This computer's keyring is not available. Unlock it (or sign in to the desktop again), then try again.",
};

/** The plain sentence for a Key vault keyring code, or null for any other sentence. */
export function plainVaultError(sentence: string): string | null {
  return VAULT_KEYRING_WORDS[sentence.trim()] ?? null;
}

/** A Teams seat's result that was not the summary Teams asks its tool for, in the core's exact sentences. */
const TEAMS_RESULT_WORDS: Readonly<Record<string, string>> = {
  "The runtime did not return a typed snapshot. Retry the task; if it repeats, verify the runtime's headless command.":
    "The seat's tool finished without the result summary Teams asks for. Try the task again; if it happens again, check that the tool answers when you run it on its own in a terminal.",
  "The runtime returned more than the typed snapshot limit. Ask it to return only outcome, key findings, open questions, and receipts.":
    "The seat's tool answered with more than Teams keeps. Ask it for only the outcome, key findings, open questions and receipts.",
  "The runtime returned an incomplete typed snapshot. Retry the task after checking the runtime connection.":
    "The seat's tool answered with only part of its result summary. Check that the tool is connected, then try the task again.",
  "The runtime result was not valid typed snapshot JSON. Retry the task; raw transcripts are never accepted.":
    "The seat's tool answered in a form Teams cannot read as a result summary. Try the task again.",
  "The runtime snapshot exceeded the Teams outcome limits. Ask for a concise result and retry.":
    "The seat's result is longer than Teams allows. Ask for a shorter result, then try again.",
};

/** The plain sentence for a Teams seat's unreadable result, or null for any other sentence. */
export function plainTeamsError(sentence: string): string | null {
  return TEAMS_RESULT_WORDS[sentence.trim()] ?? null;
}

/**
 * A folder import past its limits (the core's "folder import exceeded 5000
 * files" or "… depth 12", which imports nothing): what the user can do.
 */
export function plainImportLimitError(sentence: string): string | null {
  if (sentence.includes("folder import exceeded 5000 files"))
    return "This folder holds more than 5,000 notes and files, more than one import takes, so nothing was imported. Import its subfolders one at a time instead.";
  if (sentence.includes("folder import exceeded depth 12"))
    return "This folder's subfolders go more than 12 levels deep, deeper than an import reads, so nothing was imported. Import the deepest subfolders on their own instead.";
  return null;
}

/** The plain sentence for a core sentence, or null when it is shown as it is. */
export function plainError(sentence: string): string | null {
  return (
    plainKeyError(sentence) ??
    plainImportLimitError(sentence) ??
    plainConnectionError(sentence) ??
    plainVaultError(sentence) ??
    plainContinuityError(sentence) ??
    plainTeamsError(sentence) ??
    plainAuthorityError(sentence) ??
    accountProblem(sentence)?.plain ??
    null
  );
}

/**
 * Brings a new error into view where it is out of sight: the answer to
 * something the user just did (a save at the end of a long form) must not
 * wait below the window's edge.
 */
function useReveal(reveal: boolean, sentence: string) {
  const line = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const element = line.current;
    if (reveal && element !== null && typeof element.scrollIntoView === "function") element.scrollIntoView({ block: "nearest" });
  }, [reveal, sentence]);
  return line;
}

/**
 * One error line with the given class and id, the plain sentence first where
 * there is one. `reveal` scrolls it into view when it appears.
 */
export function ErrorLine({
  id,
  className,
  sentence,
  reveal = false,
}: {
  id?: string;
  className: string;
  sentence: string;
  reveal?: boolean;
}) {
  // Inside an area, an account refusal is said once, at the top of the area.
  const taken = useReportAccountProblem(sentence);
  const line = useReveal(reveal, sentence);
  if (taken) return null;
  const account = accountProblem(sentence);
  if (account !== null) return <AccountNotice id={id ?? "account-notice"} problem={account} originals={[sentence]} />;
  // Account problems were said above; every other plain sentence is plainError's.
  const plain = plainError(sentence);
  if (plain === null) {
    return (
      <p className={className} id={id} role="alert" ref={(e) => void (line.current = e)}>
        {sentence}
      </p>
    );
  }
  return <PlainWithDetails className={className} id={id} plain={plain} sentence={sentence} lineRef={line} />;
}

/** An error said in plain words, the core's own sentence under "Details". */
export function PlainWithDetails({
  className,
  id,
  plain,
  sentence,
  lineRef,
}: {
  className: string;
  id?: string;
  plain: string;
  sentence: string;
  lineRef?: { current: HTMLElement | null };
}) {
  return (
    <div
      className={className}
      id={id}
      role="alert"
      ref={(e) => {
        if (lineRef !== undefined) lineRef.current = e;
      }}
    >
      <p className="error-plain">{plain}</p>
      <details className="error-details">
        <summary>Details</summary>
        <p className="error-original">{sentence}</p>
      </details>
    </div>
  );
}
