import { useEffect, useState } from "react";
import { TalixMark } from "../brand/TalixMark";
import {
  readStartupProgress,
  repairOutcome,
  type StartupProgress,
  type WorkspaceRepairStatus,
} from "../bridge/commands";
import { plainAuthorityError } from "./authorityWords";
import { sentenceBeforeCause } from "./continuityWords";
import { startupNoteWords } from "./startupNotes";

const HEADINGS = {
  ready: "Start-up finished",
  attention: "Start-up finished with notes",
  stopped: "Start-up stopped",
} as const;

// A keyring failure that reached start-up without its own sentence: what
// the user can do about it.
const KEYRING_FIX =
  "TALIX OS keeps every secret in your desktop's keyring and could not use it. Unlock your keyring, or install a Secret Service keyring such as GNOME Keyring, then start TALIX OS again.";
const KEYRING_CODES = new Set(["vault_secure_storage_unavailable", "continuity_crypto.keyring_unavailable", "keyring_locked"]);

/**
 * A detail as the user reads it: the words of a damaged or unreadable record
 * of the signed-in account (see authorityWords.ts), the sentence after a leading reason code
 * ("code: sentence"), the keyring's fix for a keyring code, a bare code's
 * sentence, the sentence before a coded cause that follows it, or null when
 * the detail is shown as it is.
 */
export function plainStartupDetail(detail: string): string | null {
  const authority = plainAuthorityError(detail);
  if (authority !== null) return authority;
  const coded = /^([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*)(?:: ([\s\S]+))?$/.exec(detail);
  if (coded === null) return sentenceBeforeCause(detail);
  const code = coded[1] ?? "";
  const sentence: string | undefined = coded[2];
  // Only a code-like prefix with an underscore or a dot counts: a plain word
  // before a colon is part of the sentence.
  if (!/[_.]/.test(code)) return null;
  if (KEYRING_CODES.has(code) && (sentence === undefined || !/start TALIX OS again/.test(sentence))) return KEYRING_FIX;
  // A bare code reads as its sentence; the code stays under Details.
  if (sentence === undefined) return startupNoteWords(code);
  return sentence.charAt(0).toUpperCase() + sentence.slice(1);
}

/** One detail: its sentence, with the detail as the core wrote it under Details. */
export function StartupDetail({ detail }: { detail: string }) {
  const plain = plainStartupDetail(detail);
  if (plain === null) return <li>{detail}</li>;
  // A note that is a sentence and then its coded cause keeps only the cause
  // under Details: the sentence is shown once, above.
  const original = detail.startsWith(plain) && sentenceBeforeCause(detail) === plain ? detail.slice(plain.length).trim() : detail;
  return (
    <li>
      <p className="startup-detail-plain">{plain}</p>
      <details className="error-details">
        <summary>Details</summary>
        <p className="error-original">{original}</p>
      </details>
    </li>
  );
}

/**
 * The start-up status as the core published it. The message is the core's
 * own sentence; a detail that opens with a reason code shows its sentence,
 * with the whole detail under "Details".
 */
export function StartupStatusScreen({
  status,
  onContinue,
}: {
  status: WorkspaceRepairStatus;
  onContinue?: () => void;
}) {
  const outcome = repairOutcome(status);
  return (
    <main className={`startup startup-${outcome}`} aria-labelledby="startup-title">
      <header className="startup-header">
        <TalixMark size={40} />
        <h1 id="startup-title">{HEADINGS[outcome]}</h1>
      </header>
      <p className="startup-message">{status.message}</p>
      {status.details.length > 0 && (
        <section className="startup-details" aria-label={outcome === "stopped" ? "Cause" : "Start-up notes"}>
          <h2>{outcome === "stopped" ? "Cause" : "Start-up notes"}</h2>
          <ol>
            {status.details.map((detail, i) => (
              <StartupDetail key={i} detail={detail} />
            ))}
          </ol>
        </section>
      )}
      {outcome === "stopped" ? (
        <p className="startup-hint">
          This window cannot continue. Close TALIX OS and start it again once the cause above is resolved.
        </p>
      ) : (
        onContinue && (
          <button type="button" className="primary" onClick={onContinue}>
            Continue to TALIX OS
          </button>
        )
      )}
    </main>
  );
}

const COUNT = new Intl.NumberFormat("en");

// What each counted step of start-up is doing, with how many of its things
// are done of how many.
const COUNTED_STEPS: ReadonlyMap<string, (done: string, total: string) => string> = new Map([
  ["schema", (done: string, total: string) => `Preparing your workspace: ${done} of ${total} steps done.`],
  [
    "index_build",
    (done: string, total: string) => `Indexing the data synced with your phone: ${done} of ${total} indexes built.`,
  ],
  [
    "continuity_check",
    (done: string, total: string) =>
      `Checking the data synced with your phone: ${done} of ${total} stored values checked.`,
  ],
  [
    "continuity_seal",
    (done: string, total: string) =>
      `Protecting the data synced with your phone: ${done} of ${total} stored records protected.`,
  ],
  [
    "assistant_schema",
    (done: string, total: string) => `Preparing your assistant's conversations: ${done} of ${total} steps done.`,
  ],
  ["memory_schema", (done: string, total: string) => `Preparing your memory: ${done} of ${total} steps done.`],
  [
    "notes_rescreen",
    (done: string, total: string) =>
      `Checking your imported notes for passwords and keys: ${done} of ${total} notes checked.`,
  ],
  ["notes_backfill", (done: string, total: string) => `Bringing your notes up to date: ${done} of ${total} notes read.`],
]);

// What each phase of start-up is doing while no counted step within it is.
const PHASES: ReadonlyMap<string, string> = new Map([
  ["workspace", "Preparing your workspace…"],
  ["assistant", "Preparing your assistant's conversations…"],
  ["account", "Opening your account's memory…"],
  [
    "disk_full",
    "The disk that holds your TALIX OS workspace is full, so TALIX OS cannot make the index file it needs to read your workspace. Free some space: TALIX OS goes on starting by itself as soon as there is room.",
  ],
]);

/** Whether the progress carries a count to show as a bar. */
export function startupProgressCounted(progress: StartupProgress | null): boolean {
  return progress !== null && progress.phase !== null && progress.checked !== null && progress.total !== null;
}

/** What the start-up screen says while the core is still starting. */
export function startupProgressWords(progress: StartupProgress | null): string {
  if (progress === null || progress.phase === null) return "Reading the start-up status…";
  const counted = COUNTED_STEPS.get(progress.phase);
  if (counted !== undefined && progress.checked !== null && progress.total !== null)
    return counted(COUNT.format(progress.checked), COUNT.format(progress.total));
  return PHASES.get(progress.phase) ?? "Preparing your workspace…";
}

// How often the screen asks how far start-up has got.
const PROGRESS_EVERY_MS = 250;

/**
 * The screen while the core is starting: the core answers only how far it
 * has got until it is done (every other command waits), so the screen asks
 * again and again and shows it.
 */
export function StartupLoading() {
  const [progress, setProgress] = useState<StartupProgress | null>(null);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      readStartupProgress().then(
        (now) => live && setProgress(now),
        // An older core, or one that has finished: the screen keeps its words.
        () => {},
      ).finally(() => {
        if (live) timer = setTimeout(ask, PROGRESS_EVERY_MS);
      });
    };
    ask();
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  const counted = startupProgressCounted(progress);
  return (
    <main className="startup" aria-busy="true">
      <header className="startup-header">
        <TalixMark size={40} />
        <h1>Starting TALIX OS</h1>
      </header>
      <p className="startup-message" id="startup-progress">
        {startupProgressWords(progress)}
      </p>
      {counted && progress !== null && (
        <progress id="startup-progress-bar" max={progress.total ?? 0} value={progress.checked ?? 0}>
          {startupProgressWords(progress)}
        </progress>
      )}
    </main>
  );
}

/** The status could not be read at all; `sentence` is shown unchanged. */
export function StartupReadFailed({ sentence, onRetry }: { sentence: string; onRetry: () => void }) {
  return (
    <main className="startup startup-stopped" aria-labelledby="startup-title">
      <header className="startup-header">
        <TalixMark size={40} />
        <h1 id="startup-title">Start-up status unavailable</h1>
      </header>
      <p className="startup-message">{sentence}</p>
      <button type="button" onClick={onRetry}>
        Try again
      </button>
    </main>
  );
}
