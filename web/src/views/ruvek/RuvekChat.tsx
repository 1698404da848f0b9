// The chat with Ruvek: the conversation list, one conversation's stored
// turns with their runs, and a composer that sends the next turn. A run's
// progress arrives on "ruvek://run" while it works (phase, streamed answer
// text, tool calls and results, its error); the store stays the record, so
// every event that changes what is stored reads the conversation again.
// A run's problem that a newcomer cannot act on as worded (an unreachable
// provider, a refused key, an ended session) reads in plain words with its
// next step; the core's status, exit reason and error stay exact under
// "Details". Tool calls read as cards; a reply that only asked for tools and
// a finished run with nothing to say are not drawn. The conversation fills
// the height the composer leaves, following its newest line.
// A run can be cancelled while it works and retried once it failed, was
// cancelled or waits for an approval; a staged tool call waits as a card.
// A send the core did not take keeps its request id: sending the same text
// again reuses it, so a turn the core did take is never stored twice.
// Answers are shown as Markdown; run ids, attempts, status words and exit
// reasons sit under "Details", and the open conversation stays open while
// the user visits other sections. A conversation is renamed or deleted from
// the list or from its title; every window follows the change the core
// announces, and deleting the open one opens the next. Ctrl+N starts a new
// conversation from anywhere in the chat. A sent message is edited in
// place and an answer regenerated; a message with versions shows "2 of 3"
// with arrows, and Up in an empty composer edits the last message sent.
// The search field above the list
// opens a conversation at the message that matched, scrolled to and marked,
// reading earlier pages until it is shown.
// The title bar opens a small panel of the conversation's own answer
// settings. Beside Send, the conversation's knowledge (My notes, folders)
// is chosen; an answer given passages lists its sources under it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { ReadAloudButton } from "../ReadAloudButton";
import { AnswerFacts } from "./answerFacts";
import { AnswerKnowledgeProblem, AnswerSources, knowledgeProblem } from "./answerSources";
import { ConversationKnowledge } from "./conversationKnowledge";
import { ConversationGenerationPanel, type GenerationContext } from "./GenerationFields";
import type { RuvekGeneration } from "../../bridge/ruvekGeneration";
import {
  cancelRuvekRun,
  createRuvekConversation,
  executeRuvekTurn,
  listenRuvekConversations,
  listenRuvekRuns,
  readRuvekConversation,
  readRuvekDraft,
  rememberRuvekOpenConversation,
  saveRuvekDraft,
  retryRuvekRun,
  type RuvekConversation,
  type RuvekConversationSummary,
  type RuvekMessage,
  type RuvekProviderModel,
  type RuvekProviderState,
  type RuvekRun,
  type RuvekRunEvent,
  type RuvekRunOutcome,
  type RuvekToolApproval,
  type RuvekToolCall,
} from "../../bridge/ruvek";
import { verifyRuvekProvider } from "../../bridge/commands";
import { errorSentence } from "../../bridge/talix";
import { TextAreaField, TextField, optional } from "../fields";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";
import { joinPages, turnsIn } from "./conversationPages";
import { DeleteConfirmation, TitleEditor, nextAfterDelete } from "./conversationActions";
import { AttachmentChips, MessageAttachments, type ComposerAttachment } from "./attachments";
import {
  MESSAGE_ATTACHMENT_LIMIT,
  chooseAttachmentFile,
  clipboardPicture,
  droppedSource,
  inspectRuvekAttachment,
  cancelRuvekAttachmentRead,
  pasteFromClipboard,
  messageAttachments,
  pastedFiles,
  type RuvekAttachmentSource,
} from "../../bridge/ruvekAttachments";
import { ExportMenu, ImportButton } from "./conversationFiles";
import { ConversationSearch } from "./ConversationSearch";
import { RuvekApprovalCard } from "./RuvekApprovalCard";
import { RuvekMemoryPanel } from "./RuvekMemoryPanel";
import { RuvekModelPicker } from "./RuvekModelPicker";
import {
  BUSY_HINT,
  MessageEditor,
  RegenerateControl,
  ContinueControl,
  canContinue,
  joinContinuations,
  VersionArrows,
  editsLastMessage,
  isConversationBusy,
  lastUserMessage,
  useRegenerateModels,
  versionsPlaces,
} from "./messageVersions";
import { MarkdownText, copyText } from "./markdown";
import { EDIT_HELD_HINT, StaleEditDraft, editDraftPlace, startEditDraft, type EditDraft } from "./editDraft";
import {
  ToolCard,
  answeredCallId,
  isEmptyAssistantMessage,
  plainPreview,
  storedCallFacts,
  type ToolCardFacts,
} from "./toolCards";
import { plainError, plainKeyError } from "../errorLine";
import { useGo } from "../navigation";
import { accountProblem } from "../accountNotice";

export { toolResultSummary } from "./toolCards";

const TERMINAL_STATUSES: ReadonlySet<string> = new Set(["completed", "failed", "cancelled"]);

/** A run the core can still stop: cancelling a finished or waiting run changes nothing. */
export function isCancellableRun(run: RuvekRun): boolean {
  return (run.status === "queued" || run.status === "running") && !run.cancellationRequested;
}

/**
 * A run the core retries: failed, cancelled or waiting for an approval, and
 * not retried yet (a second retry of the same run answers with the first).
 */
export function isRetryableRun(run: RuvekRun, runs: readonly RuvekRun[]): boolean {
  const settled = run.status === "failed" || run.status === "cancelled" || run.status === "requires_action";
  return settled && !runs.some((other) => other.retryOfRunId === run.runId);
}

/** What the events of one run said so far. */
export interface LiveRun {
  readonly phase: string | null;
  /** The answer text of the current provider call, as streamed. */
  readonly text: string;
  readonly toolCalls: ReadonlyArray<{ readonly name: string; readonly argsPreview: string }>;
  readonly toolResults: readonly string[];
  readonly finished: string | null;
  readonly error: string | null;
}

export const NO_LIVE_RUN: LiveRun = { phase: null, text: "", toolCalls: [], toolResults: [], finished: null, error: null };

/** A run's live state after one more of its events. */
export function applyRunEvent(live: LiveRun | undefined, event: RuvekRunEvent): LiveRun {
  const now = live ?? NO_LIVE_RUN;
  switch (event.type) {
    case "run_started":
      return { ...now, finished: null, error: null };
    case "iteration_started":
      // Each provider call streams its own answer.
      return { ...now, text: "" };
    case "token":
      return { ...now, text: now.text + event.delta };
    case "assistant_draft":
      return { ...now, text: event.text };
    case "tool_call":
      return { ...now, toolCalls: [...now.toolCalls, { name: event.name, argsPreview: event.argsPreview }] };
    case "tool_result":
      return { ...now, toolResults: [...now.toolResults, event.receiptPreview] };
    case "approval_pending":
      return now;
    case "status":
      return { ...now, phase: event.phase };
    case "run_finished":
      return { ...now, finished: event.outcome };
    case "run_error":
      return { ...now, error: event.message };
  }
}

/**
 * The conversation as read, with the runs this window started in it that
 * the read does not hold yet (it was read before they were stored) and, for
 * a message sent from the composer, the message itself: a run's view
 * exists from the moment its start is known, so its first tokens show as
 * they arrive instead of only once a later read finds the run.
 */
export function withStartedRuns(conversation: RuvekConversation, started: readonly StartedRun[]): RuvekConversation {
  const id = conversation.summary.conversationId;
  const runs = new Set(conversation.runs.map((r) => r.runId));
  const missing = started.filter((s) => s.outcome.conversationId === id && !runs.has(s.outcome.run.runId));
  if (missing.length === 0) return conversation;
  const messages = new Set(conversation.messages.map((m) => m.messageId));
  const added = missing
    .filter((s) => s.withMessage && !messages.has(s.outcome.userMessage.messageId))
    .map((s) => s.outcome.userMessage);
  return {
    ...conversation,
    messages: [...conversation.messages, ...added],
    runs: [...conversation.runs, ...missing.map((s) => s.outcome.run)],
  };
}

/** A run this window started, until a read of its conversation holds it. */
export interface StartedRun {
  readonly outcome: RuvekRunOutcome;
  /** Sent from the composer: its message is new too. */
  readonly withMessage: boolean;
}

/** Events after which the stored conversation or the pending approvals have changed. */
const STORE_CHANGING_EVENTS: ReadonlySet<RuvekRunEvent["type"]> = new Set([
  "approval_pending",
  "tool_result",
  "run_finished",
  "run_error",
]);

/** Events a run sends before its provider request has gone. */
const BEFORE_REQUEST_EVENTS: ReadonlySet<RuvekRunEvent["type"]> = new Set(["run_started", "iteration_started", "status"]);
/** The longest the writes a send leaves behind wait for its request to go. */
const REQUEST_LEFT_AT_MOST_MS = 3000;

const PHASES: Readonly<Record<string, string>> = {
  preparing: "Preparing",
  resuming: "Resuming after the approval",
  provider: "Waiting for the provider",
  loading_model: "Loading the model",
  stream_fallback: "Asking again without streaming",
  answered_without_tools: "The model server does not take tools, so this answer is written without them",
  tools: "Running tools",
  awaiting_approval: "Waiting for your approval",
  finalizing: "Finishing",
};

/** A fresh request id for a turn (random, 128 bits). */
export function newRequestId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `ruvek-turn-${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The longest title taken from a first message. */
export const TITLE_LENGTH = 60;

/** A new conversation's title from its first message: the first non-blank line, cut at 60 characters. */
export function titleFromMessage(message: string): string | undefined {
  const line = message
    .split("\n")
    .map((l) => l.trim())
    .find((l) => l !== "");
  if (line === undefined) return undefined;
  const characters = [...line];
  return characters.length <= TITLE_LENGTH ? line : `${characters.slice(0, TITLE_LENGTH - 1).join("")}…`;
}

/** What a key press in the composer does: Enter sends, Shift+Enter is a new line, Escape stops the reply. */
export function composerKeyAction(key: { key: string; shiftKey: boolean; isComposing: boolean }): "send" | "stop" | null {
  if (key.isComposing) return null;
  if (key.key === "Enter" && !key.shiftKey) return "send";
  if (key.key === "Escape") return "stop";
  return null;
}

/** Ctrl+N: a new conversation, wherever the focus is in the chat. */
export function newConversationKey(key: { key: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean; isComposing: boolean }): boolean {
  return key.ctrlKey && !key.shiftKey && !key.altKey && !key.metaKey && !key.isComposing && key.key.toLowerCase() === "n";
}

/** When something last happened, in the user's own clock. */
export function activityTime(at: string | null, now = new Date()): string {
  if (at === null) return "";
  const when = new Date(at);
  if (Number.isNaN(when.getTime())) return at;
  const sameDay = when.toDateString() === now.toDateString();
  return sameDay
    ? when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })
    : when.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

/** A run refused because the provider's key had not passed its live check when it was sent. */
export const NOT_VERIFIED_LINE = "Your provider key was saved but not verified when this was sent —";

/** A run refused because no provider could answer when it was sent. */
export const NO_PROVIDER_LINE = "No provider was set up to answer when this was sent —";

/**
 * A Key vault key that stops chat, and where it is fixed: one whose secret
 * is gone from this computer (it serves nothing until it is added again), or,
 * when nothing serves chat, one saved and not verified yet. Null when the
 * provider state names neither.
 */
export function vaultKeyProblem(provider: RuvekProviderState | null): { line: string; action: string } | null {
  if (provider === null) return null;
  if (provider.missingKey !== null)
    return {
      line: `The key “${provider.missingKey}” in Key vault is missing from this computer —`,
      action: "Add it again in Key vault",
    };
  if (provider.refusedKey !== null)
    return { line: `The provider refused your key “${provider.refusedKey}” in Key vault —`, action: "Replace it in Key vault" };
  if (provider.unverifiedKey !== null)
    return { line: `Your key “${provider.unverifiedKey}” in Key vault is saved but not verified —`, action: "Verify it in Key vault" };
  return null;
}

/** A run the provider gate or the provider's key stopped before anything was sent. */
export function stoppedByKey(run: RuvekRun): boolean {
  return run.status === "failed" && (run.errorCode === "provider_not_verified" || run.errorCode === "provider_credential_unavailable");
}

const READY_STATUSES: ReadonlySet<string> = new Set(["verified", "oauth_connected", "legacy_verified"]);

/**
 * What would still stop a run the key stopped, as today's provider state
 * says: a Key vault key to mend, the setup's key to check, or no provider at
 * all. Null once chat can answer (Retry is then the next step).
 */
export function keyFix(provider: RuvekProviderState): { readonly kind: "vault"; readonly action: string } | { readonly kind: "verify" | "setup" } | null {
  if (provider.configured && provider.assistantAvailable && READY_STATUSES.has(provider.status)) return null;
  const vault = vaultKeyProblem(provider);
  if (vault !== null) return { kind: "vault", action: vault.action };
  return provider.configured ? { kind: "verify" } : { kind: "setup" };
}

/** Which key serves chat while a Key vault key is missing, for the notice above the conversation. */
export function missingKeyNotice(provider: RuvekProviderState): string | null {
  if (provider.missingKey === null || provider.keySource === null) return null;
  const serving = provider.keySource === "setup" ? "the key saved in provider setup" : `the key “${provider.keyLabel ?? ""}”`;
  return `The key “${provider.missingKey}” in Key vault is missing from this computer, so chat uses ${serving}. Delete that entry in Key vault and add the key again.`;
}

/**
 * The Retry button's words: a retry runs with the chat's model as it is now,
 * which is named when it is not the model the run failed on. (The local
 * engine runs the conversation's own model, which the picker shows.)
 */
export function retryWords(run: RuvekRun, provider: RuvekProviderState): string {
  const now = provider.provider === "local" ? "" : provider.model;
  return now !== "" && now !== run.model ? `Retry with ${now}` : "Retry";
}

/**
 * What a settled run says in plain words, from what the run itself recorded
 * when it ended (never from the provider as it stands later, which a failure
 * of last week did not meet); the core's own words stay under "Details".
 */
export function runOutcomeLine(run: RuvekRun, waitingApproval: boolean): string | null {
  if (run.status === "failed" && run.errorCode === "provider_not_verified") return run.provider === null ? NO_PROVIDER_LINE : NOT_VERIFIED_LINE;
  if (run.status === "cancelled") return "Stopped.";
  if (run.status === "requires_action") return waitingApproval ? null : "Waiting for a decision on a tool call.";
  if (run.status === "failed") {
    if (run.errorMessage === null) return "The reply failed.";
    return plainError(run.errorMessage) ?? run.errorMessage;
  }
  return null;
}

// The conversation open in the chat, kept while other sections are shown,
// and the account it belongs to (undefined while no account was known).
let rememberedConversation: string | null = null;
let rememberedAccount: string | null | undefined = undefined;

/**
 * The conversation the chat opens with for `account`: the one left open in
 * this page while the same account is signed in. Otherwise (the first visit
 * after a start, or another account signed in since) the one the core kept
 * as last open in this account (`kept`); when that was deleted, or another
 * account signed in and none was kept, the account's newest; none at a
 * start when nothing was kept.
 */
export function conversationOnArrival(
  account: string | null | undefined,
  conversations: readonly RuvekConversationSummary[],
  kept: string | null,
): string | null {
  if (rememberedAccount !== undefined && (account === undefined || account === rememberedAccount)) return rememberedConversation;
  const newest = conversations[0]?.conversationId ?? null;
  if (kept !== null) rememberedConversation = conversations.some((c) => c.conversationId === kept) ? kept : newest;
  else if (rememberedAccount !== undefined) rememberedConversation = newest;
  if (account !== undefined) rememberedAccount = account;
  return rememberedConversation;
}

/** How long the composer waits after the last key before it keeps the draft. */
export const DRAFT_KEEP_DELAY_MS = 400;
// What a draft the core refused to keep counts as: like no text typed.
const NOT_KEPT = "\u0000";

/**
 * The line beside Send once the core took the message: "Sent." while its
 * answer goes on or came, and what happened to the message when the answer
 * failed or was stopped, so no green "Sent." stands under a failure.
 */
export function sentLine(run: RuvekRun | undefined): { readonly note: string; readonly settled: boolean } {
  if (run?.status === "failed") return { note: "Your message is kept above; its answer failed.", settled: true };
  if (run?.status === "cancelled") return { note: "Your message is kept above; its answer was stopped.", settled: true };
  return { note: "Sent.", settled: false };
}

/** Turns of a conversation read at a time: the newest when it opens, a page more on going back. */
export const CONVERSATION_PAGE_TURNS = 25;

/** Forgets the open conversation (a new page session, or a test). */
export function forgetOpenConversation(): void {
  rememberedConversation = null;
  rememberedAccount = undefined;
}

type Decision = "approved" | "rejected";

interface RunDeps {
  readonly live: Readonly<Record<string, LiveRun>>;
  readonly approvals: readonly RuvekToolApproval[];
  readonly decided: Readonly<Record<string, Decision>>;
  readonly onChanged: () => void;
  /** The assistant's provider as the snapshot last read it. */
  readonly provider: RuvekProviderState;
  readonly onStarted: (outcome: RuvekRunOutcome) => void;
  readonly onDecided: (approvalId: string, decision: Decision, outcome: RuvekRunOutcome) => void;
  /** The edit open at its message in this conversation, if any. */
  readonly editing: EditDraft | null;
  /** Opens `message` in its editor, or (null) ends the edit. */
  readonly onEdit: (message: RuvekMessage | null) => void;
  readonly onEditDraft: (draft: EditDraft) => void;
  /** An edit is held above the composer: another would replace its text, so none starts. */
  readonly editHeld: boolean;
  /** A new version was made or shown: what is read next replaces what is shown. */
  readonly onBranched: (outcome: RuvekRunOutcome | null) => void;
  /** The models a regenerate can choose from. */
  readonly models: readonly RuvekProviderModel[];
}

/** The cards of a live run's tool calls: each call with the result that followed it. */
export function liveToolCards(live: LiveRun): ToolCardFacts[] {
  const count = Math.max(live.toolCalls.length, live.toolResults.length);
  const cards: ToolCardFacts[] = [];
  for (let i = 0; i < count; ++i) {
    const call = live.toolCalls[i];
    const result = live.toolResults[i];
    cards.push({
      name: call?.name ?? "Tool result",
      args: call?.argsPreview ?? null,
      result: result ?? null,
      status: result === undefined ? null : "completed",
      error: null,
    });
  }
  return cards;
}

/** The phase line of a live run; "Waiting for the provider" goes once its text arrives. */
export function livePhaseLine(live: LiveRun): string | null {
  if (live.phase === null) return null;
  if (live.phase === "provider" && live.text !== "") return null;
  return PHASES[live.phase] ?? live.phase;
}

function LiveProgress({ live }: { live: LiveRun }) {
  const phase = livePhaseLine(live);
  const cards = liveToolCards(live);
  return (
    <div className="ruvek-run-live" aria-live="polite">
      {phase !== null && <p className="ruvek-run-phase">{phase}</p>}
      {live.text !== "" && <MarkdownText className="ruvek-run-stream" text={live.text} />}
      {cards.length > 0 && (
        <ul className="ruvek-run-live-calls">
          {cards.map((c, i) => (
            <li key={i} className="ruvek-run-live-call">
              <ToolCard facts={c} />
            </li>
          ))}
        </ul>
      )}
      {live.error !== null && (
        <p className="ruvek-run-live-error" role="alert">
          {plainError(live.error) ?? live.error}
        </p>
      )}
    </div>
  );
}

function RunLine({ run, runs, deps }: { run: RuvekRun; runs: readonly RuvekRun[]; deps: RunDeps }) {
  const cancel = useAction();
  const retry = useAction();
  const live = deps.live[run.runId];
  const approvals = deps.approvals.filter((a) => a.runId === run.runId && a.status === "pending");
  const outcome = runOutcomeLine(run, approvals.length > 0);
  const verify = useAction();
  // The words say why this run stopped; the one step offered beside them is
  // what would still stop it today. A Key vault key is fixed in Key vault:
  // the setup's own check cannot help.
  const fix = stoppedByKey(run) ? keyFix(deps.provider) : null;
  const vaultKey = fix?.kind === "vault" ? fix : null;
  const notVerified = fix?.kind === "verify";
  const noProvider = fix?.kind === "setup";
  const [checkNote, setCheckNote] = useState<string | null>(null);
  const go = useGo();
  // A run's problem is brought into view whole when it appears, even where
  // the card is taller than the room left above the composer.
  const problem = useRef<HTMLParagraphElement | null>(null);
  const newest = runs.length > 0 && runs[runs.length - 1]!.runId === run.runId;
  const failedWith = run.status === "failed" && newest ? (run.errorMessage ?? "") : null;
  useEffect(() => {
    const line = problem.current;
    if (failedWith !== null && line !== null && typeof line.scrollIntoView === "function") line.scrollIntoView({ block: "nearest" });
  }, [failedWith]);
  const keyRefused =
    noProvider ||
    (fix === null && !stoppedByKey(run) && run.status === "failed" && run.errorMessage !== null && plainKeyError(run.errorMessage) !== null);
  const account = run.status === "failed" && run.errorMessage !== null ? accountProblem(run.errorMessage) : null;
  const showLive = live !== undefined && !TERMINAL_STATUSES.has(run.status);
  const cancellable = isCancellableRun(run);
  const retryable = isRetryableRun(run, runs) && approvals.length === 0;
  // A note about this run goes once the run has moved on: "Cancellation
  // requested." once it stopped, "Retry started." once the retry runs.
  const cancelShown = cancel.progress.state === "failed" || (cancel.progress.state !== "idle" && !TERMINAL_STATUSES.has(run.status));
  const retryShown = retry.progress.state === "failed" || retry.progress.state === "running";
  const drawn =
    showLive || outcome !== null || approvals.length > 0 || cancellable || retryable || cancelShown || retryShown || checkNote !== null;
  // A run with nothing to say but its Details is not drawn.
  if (!drawn) return null;
  return (
    <li className="ruvek-run" data-run-id={run.runId} data-status={run.status}>
      {showLive && <LiveProgress live={live} />}
      {outcome !== null && (
        <p className={run.status === "failed" ? "ruvek-run-problem" : "ruvek-run-outcome"} ref={problem}>
          {outcome}
          {account !== null && (
            <>
              {" "}
              <button type="button" className="primary ruvek-run-sign-in" onClick={() => go("accounts")}>
                {account.action}
              </button>
            </>
          )}
          {vaultKey !== null && (
            <>
              {" "}
              <button type="button" className="primary ruvek-open-vault" onClick={() => go("vault")}>
                {vaultKey.action}
              </button>
            </>
          )}
          {keyRefused && (
            <>
              {" "}
              <button type="button" className="ruvek-open-setup" onClick={() => go("providers")}>
                Open provider setup
              </button>
            </>
          )}
          {notVerified && (
            <>
              {" "}
              <button
                type="button"
                className="ruvek-verify-now"
                disabled={verify.busy}
                onClick={() =>
                  verify.run(
                    () => verifyRuvekProvider(),
                    (result) => {
                      setCheckNote(result.ok ? "Verified. Retry the message." : result.message);
                      deps.onChanged();
                    },
                    "",
                  )
                }
              >
                Verify now
              </button>
            </>
          )}
        </p>
      )}
      {(notVerified || verify.progress.state === "failed") && verify.progress.state !== "done" && (
        <ActionStatus id={`ruvek-verify-${run.runId}`} progress={verify.progress} />
      )}
      {/* Stays once the check passed, when the step it answers is gone. */}
      {checkNote !== null && <p className="ruvek-verify-note">{checkNote}</p>}
      {approvals.map((a) => (
        <RuvekApprovalCard key={a.approvalId} approval={a} decided={deps.decided[a.approvalId]} onDecided={deps.onDecided} />
      ))}
      <div className="form-actions">
        {cancellable && (
          <button
            type="button"
            className="ruvek-run-cancel"
            disabled={cancel.busy}
            onClick={() => cancel.run(() => cancelRuvekRun(run.runId), deps.onChanged, "Cancellation requested.")}
          >
            Stop
          </button>
        )}
        {retryable && (
          <button
            type="button"
            className="ruvek-run-retry"
            disabled={retry.busy}
            onClick={() => retry.run(() => retryRuvekRun(run.runId), deps.onStarted, "Retry started.")}
          >
            {retryWords(run, deps.provider)}
          </button>
        )}
      </div>
      {cancelShown && <ActionStatus id={`ruvek-run-${run.runId}`} progress={cancel.progress} />}
      {retryShown && <ActionStatus id={`ruvek-retry-${run.runId}`} progress={retry.progress} />}
      <details className="ruvek-details ruvek-run-details">
        <summary>Details</summary>
        <dl className="facts">
          <dt>Run</dt>
          <dd>
            {run.runId} (attempt {run.attempt}, {run.model})
          </dd>
          <dt>Status</dt>
          <dd className="ruvek-run-status">{run.status}</dd>
          {run.exitReason !== null && (
            <>
              <dt>Exit reason</dt>
              <dd className="ruvek-run-exit">{run.exitReason}</dd>
            </>
          )}
          {run.errorMessage !== null && (
            <>
              <dt>Error</dt>
              <dd className="ruvek-run-error">
                {run.errorCode !== null ? `${run.errorCode}: ` : ""}
                {run.errorMessage}
              </dd>
            </>
          )}
        </dl>
      </details>
    </li>
  );
}

function CopyButton({ text, className }: { text: string; className: string }) {
  const [note, setNote] = useState("Copy");
  return (
    <button
      type="button"
      className={className}
      onClick={() => {
        void copyText(text).then((done) => setNote(done ? "Copied" : "Copy failed"));
      }}
      onBlur={() => setNote("Copy")}
    >
      {note}
    </button>
  );
}

/** What a conversation in the list offers besides opening it. */
const LIST_ACTIONS = [
  { mode: "rename", label: "Rename" },
  { mode: "delete", label: "Delete" },
] as const;

/** What the open conversation's title bar is doing: showing, renaming or asking to delete. */
type TitleMode = "show" | "rename" | "delete";

function ConversationView({
  conversation,
  deps,
  onEarlier,
  earlierError,
  titleMode,
  onTitleMode,
  onRenamed,
  onDeleted,
  generation,
}: {
  conversation: RuvekConversation;
  deps: RunDeps;
  onEarlier: () => void;
  earlierError: string | null;
  titleMode: TitleMode;
  onTitleMode: (mode: TitleMode) => void;
  onRenamed: () => void;
  onDeleted: (conversationId: string) => void;
  /** The account's sampling values and what the fields say for its provider. */
  generation: { readonly defaults: RuvekGeneration; readonly context: GenerationContext };
}) {
  const [panelOpen, setPanelOpen] = useState(false);
  const runs = conversation.runs;
  // Each run shows once: under the user message it answers, or after the
  // messages when no message names it.
  const shown = new Set<string>();
  const runsOf = (messageId: string, runId: string | null) =>
    runs.filter((r) => {
      if (shown.has(r.runId) || (r.requesterMessageId !== messageId && r.runId !== runId)) return false;
      shown.add(r.runId);
      return true;
    });
  // Tool messages show as the card of the call they answer; calls no message
  // answers (declined, failed, waiting) show as cards after the messages.
  const callsByProviderId = new Map<string, RuvekToolCall>();
  for (const c of conversation.toolCalls) if (c.providerCallId !== null) callsByProviderId.set(c.providerCallId, c);
  const answered = new Set<string>();
  for (const m of conversation.messages) {
    const id = m.role === "tool" ? answeredCallId(m) : null;
    const call = id === null ? undefined : callsByProviderId.get(id);
    if (call !== undefined) answered.add(call.toolCallId);
  }
  const unanswered = conversation.toolCalls.filter((c) => !answered.has(c.toolCallId));
  const conversationId = conversation.summary.conversationId;
  const busy = isConversationBusy(runs);
  const places = versionsPlaces(conversation.messages, conversation.versions, (m) => !isEmptyAssistantMessage(m));
  const joined = joinContinuations(conversation.messages);
  const lastMessageId = conversation.messages[conversation.messages.length - 1]?.messageId;
  // A run's knowledge problem is said once, under the last of its answers shown.
  const lastAnswerOfRun = new Map<string, string>();
  for (const { message: m } of joined)
    if (m.role === "assistant" && m.runId !== null && !isEmptyAssistantMessage(m)) lastAnswerOfRun.set(m.runId, m.messageId);
  return (
    <section aria-labelledby="ruvek-conversation-title" className="ruvek-conversation" data-conversation-id={conversation.summary.conversationId}>
      <div className="ruvek-conversation-head">
        {titleMode === "rename" ? (
          <>
            <h2 id="ruvek-conversation-title" className="visually-hidden">
              {conversation.summary.title}
            </h2>
            <TitleEditor
              conversation={conversation.summary}
              idPrefix="ruvek-title-rename"
              onRenamed={() => {
                onTitleMode("show");
                onRenamed();
              }}
              onCancel={() => onTitleMode("show")}
            />
          </>
        ) : (
          <>
            <h2 id="ruvek-conversation-title">{conversation.summary.title}</h2>
            <button type="button" id="ruvek-title-rename" className="ruvek-rename" onClick={() => onTitleMode("rename")}>
              Rename
            </button>
            <button type="button" id="ruvek-title-delete" className="ruvek-delete" onClick={() => onTitleMode("delete")}>
              Delete
            </button>
            <ExportMenu conversation={conversation.summary} />
            <button
              type="button"
              id="ruvek-title-generation"
              className="ruvek-generation-toggle"
              aria-expanded={panelOpen}
              aria-controls={panelOpen ? "ruvek-generation-panel" : undefined}
              onClick={() => setPanelOpen((open) => !open)}
            >
              Answer settings
            </button>
          </>
        )}
      </div>
      {panelOpen && (
        <ConversationGenerationPanel
          key={conversation.summary.conversationId}
          conversation={conversation.summary}
          defaults={generation.defaults}
          context={generation.context}
          onSaved={deps.onChanged}
          onClose={() => setPanelOpen(false)}
        />
      )}
      {titleMode === "delete" && (
        <DeleteConfirmation
          conversation={conversation.summary}
          idPrefix="ruvek-title-delete-confirm"
          onDeleted={() => onDeleted(conversation.summary.conversationId)}
          onCancel={() => onTitleMode("show")}
        />
      )}
      {conversation.olderMessages > 0 && (
        <button type="button" id="ruvek-earlier" className="ruvek-earlier" onClick={onEarlier}>
          Show earlier messages ({conversation.olderMessages})
        </button>
      )}
      {earlierError !== null && (
        <p className="form-error" id="ruvek-earlier-error" role="alert">
          {earlierError}
        </p>
      )}
      {conversation.messages.length === 0 && <p className="ruvek-empty">No messages in this conversation yet.</p>}

      <ol className="ruvek-messages">
        {joined.map(({ message: m, last }) => {
          const attached = m.role === "user" ? runsOf(m.messageId, m.runId) : [];
          // A reply that only asked for tools has no text of its own.
          if (isEmptyAssistantMessage(m)) return null;
          if (m.role === "tool") {
            const id = answeredCallId(m);
            const call = id === null ? undefined : callsByProviderId.get(id);
            return (
              <li key={m.messageId} className="ruvek-message ruvek-message-tool" data-message-id={m.messageId}>
                <ToolCard facts={storedCallFacts(call, m)} id={call?.toolCallId} />
              </li>
            );
          }
          return (
            <li
              key={m.messageId}
              className={`ruvek-message ruvek-message-${m.role}`}
              data-message-id={m.messageId}
              data-run-status={m.role === "assistant" ? runs.find((r) => r.runId === m.runId)?.status : undefined}
            >
              <div className="ruvek-message-head">
                <span className="ruvek-message-role">{m.role === "assistant" ? "Ruvek" : m.role === "user" ? "You" : m.role}</span>
                {m.status !== "completed" && m.status !== "submitted" && (
                  <span className="ruvek-message-status"> ({m.status === "cancelled" ? "stopped" : m.status})</span>
                )}
                {m.role === "assistant" && <AnswerFacts run={runs.find((r) => r.runId === m.runId)} />}
                {places.has(m.messageId) && (
                  <VersionArrows conversationId={conversationId} versions={places.get(m.messageId)!} busy={busy} onShown={() => deps.onBranched(null)} />
                )}
                <CopyButton text={m.content} className="ruvek-message-copy" />
                {m.role === "assistant" && m.status === "completed" && m.content.trim() !== "" && (
                  <ReadAloudButton agentId="agent.ruvek" text={m.content} />
                )}
                {m.role === "user" && deps.editing?.messageId !== m.messageId && (
                  <button
                    type="button"
                    className="ruvek-message-edit"
                    disabled={busy || deps.editHeld}
                    title={busy ? BUSY_HINT : deps.editHeld ? EDIT_HELD_HINT : undefined}
                    onClick={() => deps.onEdit(m)}
                  >
                    Edit
                  </button>
                )}
                {m.role === "assistant" && TERMINAL_STATUSES.has(m.status) && (
                  <RegenerateControl conversationId={conversationId} message={m} models={deps.models} busy={busy} onStarted={(o) => deps.onBranched(o)} />
                )}
                {canContinue(last, runs, last.messageId === lastMessageId) && (
                  <ContinueControl conversationId={conversationId} message={last} busy={busy} onStarted={(o) => deps.onBranched(o)} />
                )}
              </div>
              {m.role === "user" && deps.editing?.messageId === m.messageId ? (
                <MessageEditor
                  conversationId={conversationId}
                  message={m}
                  draft={deps.editing}
                  onDraft={deps.onEditDraft}
                  onStarted={(o) => {
                    deps.onEdit(null);
                    deps.onBranched(o);
                  }}
                  onCancel={() => deps.onEdit(null)}
                />
              ) : m.role === "assistant" ? (
                <>
                  <MarkdownText className="ruvek-message-content" text={m.content} />
                  <AnswerSources sources={m.sources} messageId={m.messageId} />
                  {m.runId !== null && lastAnswerOfRun.get(m.runId) === m.messageId && (
                    <AnswerKnowledgeProblem problem={knowledgeProblem(conversation.given, m.runId)} />
                  )}
                </>
              ) : (
                <p className="ruvek-message-content">{m.content}</p>
              )}
              {m.role === "user" && <MessageAttachments items={messageAttachments(m.metadata)} />}
              {attached.length > 0 && (
                <ul className="ruvek-runs">
                  {attached.map((r) => (
                    <RunLine key={r.runId} run={r} runs={runs} deps={deps} />
                  ))}
                </ul>
              )}
            </li>
          );
        })}
      </ol>
      {runs.some((r) => !shown.has(r.runId)) && (
        <ul className="ruvek-runs">
          {runs
            .filter((r) => !shown.has(r.runId))
            .map((r) => (
              <RunLine key={r.runId} run={r} runs={runs} deps={deps} />
            ))}
        </ul>
      )}
      {unanswered.length > 0 && (
        <ul className="ruvek-tool-calls">
          {unanswered.map((c) => (
            <li key={c.toolCallId}>
              <ToolCard facts={storedCallFacts(c, undefined)} id={c.toolCallId} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

type ConversationLoad =
  | { readonly state: "none" }
  | { readonly state: "loading"; readonly id: string }
  | { readonly state: "failed"; readonly id: string; readonly sentence: string }
  | { readonly state: "loaded"; readonly conversation: RuvekConversation; readonly earlier: number };

/** A turn as it was sent: sent again unchanged, it keeps its request id. */
interface SentTurn {
  readonly requestId: string;
  readonly content: string;
  readonly conversationId: string | undefined;
  /** The chips sent with it, by key. */
  readonly attachmentKeys: readonly string[];
  readonly attachments: readonly RuvekAttachmentSource[];
  /** What a new conversation is named after when the message is its files alone. */
  readonly firstFileName?: string | undefined;
}

/**
 * The chat of the account signed in (`account`, undefined while the page has
 * not read who that is). The area mounts it afresh for each account, so a
 * draft, a turn not yet taken and the live runs stay with the account they
 * were made in.
 */
export function RuvekChat({ snapshot, reload, account }: RuvekSectionProps & { readonly account?: string | null | undefined }) {
  const go = useGo();
  const [load, setLoad] = useState<ConversationLoad>({ state: "none" });
  const [openId, setOpenIdState] = useState<string | null>(() =>
    conversationOnArrival(account, snapshot.conversations, snapshot.openConversationId),
  );
  // How many of the open conversation's newest turns reading it again
  // asks for: a page, and the turns of each earlier page the user went back
  // to, so what is shown stays shown.
  const turns = useRef(CONVERSATION_PAGE_TURNS);
  // While an earlier page is read: the scroll height before it and the
  // count of earlier pages it makes, so what the user was reading stays
  // where it was when they arrive above it.
  const earlierFrom = useRef<{ readonly height: number; readonly earlier: number } | null>(null);
  const [earlierError, setEarlierError] = useState<string | null>(null);
  const setOpenId = useCallback((id: string | null) => {
    if (id !== rememberedConversation) {
      turns.current = CONVERSATION_PAGE_TURNS;
      earlierFrom.current = null;
      setEarlierError(null);
    }
    // A send of an account signed out since ends in its own chat only.
    if (account === undefined || account === rememberedAccount) {
      // The core keeps it for the account's next visit or start; a keep it
      // refuses (the conversation gone meanwhile) leaves the one kept before.
      if (id !== null && id !== rememberedConversation) rememberRuvekOpenConversation(id).catch(() => undefined);
      rememberedConversation = id;
    }
    setOpenIdState(id);
  }, [account]);
  // The conversation follows a streaming answer unless the user scrolled up.
  const scroller = useRef<HTMLDivElement | null>(null);
  const pinned = useRef(true);
  const [generation, setGeneration] = useState(0);
  const [title, setTitle] = useState("");
  const [draft, setDraft] = useState("");
  // The composer's text is each conversation's own draft, kept sealed by the
  // core: read when a conversation opens, kept a moment after the last key,
  // dropped once its message is sent. `draftKey` is the conversation the
  // composer's text belongs to (null: the one the next message starts;
  // undefined while its draft is being read), `keptDrafts` what the core
  // holds for each conversation this chat read or kept.
  const draftKey = useRef<string | null | undefined>(undefined);
  const draftText = useRef("");
  const keptDrafts = useRef(new Map<string | null, string>());
  const [draftError, setDraftError] = useState<string | null>(null);
  const keepDraft = useCallback((key: string | null, content: string) => {
    // Counted as kept at once, so a send right after does not keep it again;
    // a refusal leaves it unlike any text, so the next key tries again.
    keptDrafts.current.set(key, content);
    saveRuvekDraft(key, content).then(
      () => {
        if (draftKey.current === key) setDraftError(null);
      },
      (error: unknown) => {
        if (keptDrafts.current.get(key) === content) keptDrafts.current.set(key, NOT_KEPT);
        if (draftKey.current === key) setDraftError(errorSentence(error));
      },
    );
  }, []);
  // The last turn the core has not taken yet (its send failed or is in flight).
  const [unsent, setUnsent] = useState<SentTurn | null>(null);
  const [attachments, setAttachments] = useState<ComposerAttachment[]>([]);
  const checkAttachment = (key: string, source: RuvekAttachmentSource, fallbackName: string) => {
    inspectRuvekAttachment(source, key, openId).then(
      (check) => setAttachments((now) => now.map((a) => (a.key === key ? { ...a, check } : a))),
      (error: unknown) =>
        setAttachments((now) =>
          now.map((a) =>
            a.key === key
              ? { ...a, check: { name: fallbackName, kind: null, mediaType: null, size: null, redactions: 0, error: errorSentence(error), delivery: null } }
              : a,
          ),
        ),
    );
  };
  const recheckAttachments = (keys: readonly string[]) => {
    for (const a of attachments) if (keys.includes(a.key) && a.source !== null) checkAttachment(a.key, a.source, a.check?.name ?? "");
  };
  // A chip says how its file goes to the model the message will be sent to:
  // another conversation, or another model picked for this one, asks again.
  const sendModel = load.state === "loaded" && load.conversation.summary.conversationId === openId ? load.conversation.summary.model : null;
  const judgedFor = useRef(`${openId ?? ""}\u0000${sendModel ?? ""}`);
  useEffect(() => {
    const now = `${openId ?? ""}\u0000${sendModel ?? ""}`;
    if (judgedFor.current === now) return;
    judgedFor.current = now;
    recheckAttachments(attachments.map((a) => a.key));
  }, [openId, sendModel]);
  const addAttachment = (source: RuvekAttachmentSource | string, name: string) => {
    const key = newRequestId();
    if (typeof source === "string") {
      const check = { name, kind: null, mediaType: null, size: null, redactions: 0, error: source, delivery: null };
      setAttachments((now) => [...now, { key, source: null, check }]);
      return;
    }
    setAttachments((now) => (now.length >= MESSAGE_ATTACHMENT_LIMIT ? now : [...now, { key, source, check: null }]));
    checkAttachment(key, source, name);
  };
  const [attachError, setAttachError] = useState<string | null>(null);
  const attachChosenFile = () => {
    setAttachError(null);
    chooseAttachmentFile().then(
      (path) => {
        if (path !== null) addAttachment({ path }, path.slice(path.lastIndexOf("/") + 1));
      },
      (error: unknown) => setAttachError(errorSentence(error)),
    );
  };
  const attachFiles = (files: FileList | readonly File[] | null) => {
    if (files === null) return;
    for (const file of Array.from(files)) {
      droppedSource(file).then(
        (source) => addAttachment(source, file.name),
        (error: unknown) => addAttachment(errorSentence(error), file.name),
      );
    }
  };
  const attachClipboardPicture = () => {
    setAttachError(null);
    clipboardPicture().then(
      (source) => {
        if (source !== null) addAttachment(source, typeof source === "string" ? "Pasted image.png" : source.name);
      },
      (error: unknown) => setAttachError(errorSentence(error)),
    );
  };
  // Each paste is its own read, answered in any order; what was typed
  // meanwhile stays, and text goes in where the caret is when it arrives.
  const pasteText = (box: HTMLTextAreaElement | null) => {
    setAttachError(null);
    pasteFromClipboard(openId).then(
      (pasted) => {
        if (pasted.kind === "file") {
          const key = newRequestId();
          setAttachments((now) =>
            now.length >= MESSAGE_ATTACHMENT_LIMIT ? now : [...now, { key, source: pasted.source, check: pasted.check }],
          );
          return;
        }
        if (pasted.text === "") {
          attachClipboardPicture();
          return;
        }
        if (box === null) return;
        // As a typed insertion, so the caret follows it and Undo takes it back.
        if (document.activeElement === box && document.execCommand("insertText", false, pasted.text)) return;
        const start = box.selectionStart;
        box.setRangeText(pasted.text, start, box.selectionEnd, "end");
        setDraft(box.value);
      },
      (error: unknown) => setAttachError(errorSentence(error)),
    );
  };
  const [live, setLive] = useState<Readonly<Record<string, LiveRun>>>({});
  const [startedRuns, setStartedRuns] = useState<readonly StartedRun[]>([]);
  const [decided, setDecided] = useState<Readonly<Record<string, Decision>>>({});
  // The edit of a sent message, kept like the composer's draft through every
  // re-read of the line, and whether the shown line changed.
  const [editDraft, setEditDraft] = useState<EditDraft | null>(null);
  const branched = useRef(false);
  const models = useRegenerateModels();
  const create = useAction();
  const send = useAction();
  const stop = useAction();
  // The run the composer's last note ("Sent.", "Cancellation requested.")
  // is about: the note goes when another run starts.
  const noteRun = useRef<string | null>(null);
  const resetNotes = useRef(() => {});
  resetNotes.current = () => {
    send.reset();
    stop.reset();
  };

  const refresh = useCallback(() => {
    setGeneration((n) => n + 1);
    reload();
  }, [reload]);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    const previous = draftKey.current;
    if (previous !== undefined && previous !== openId && draftText.current !== (keptDrafts.current.get(previous) ?? ""))
      keepDraft(previous, draftText.current);
    if (previous === openId) return;
    draftKey.current = undefined;
    setDraftError(null);
    setDraft("");
    let current = true;
    readRuvekDraft(openId).then(
      (kept) => {
        if (!current) return;
        keptDrafts.current.set(openId, kept.content);
        draftKey.current = openId;
        // What was typed while the draft was read stays.
        setDraft((now) => (now === "" ? kept.content : now));
      },
      () => {
        if (current) draftKey.current = openId;
      },
    );
    return () => {
      current = false;
    };
  }, [openId, keepDraft]);

  useEffect(() => {
    draftText.current = draft;
    const key = draftKey.current;
    if (key === undefined || draft === (keptDrafts.current.get(key) ?? "")) return;
    const timer = setTimeout(() => keepDraft(key, draft), DRAFT_KEEP_DELAY_MS);
    return () => clearTimeout(timer);
  }, [draft, keepDraft]);

  // Leaving the chat keeps what was typed in a conversation at once. The
  // draft of a conversation not started yet waits for its moment only: the
  // account may already have changed, and that draft names no conversation
  // of its own to tell them apart.
  useEffect(
    () => () => {
      const key = draftKey.current;
      if (typeof key === "string" && draftText.current !== (keptDrafts.current.get(key) ?? "")) keepDraft(key, draftText.current);
    },
    [keepDraft],
  );

  useEffect(
    () =>
      listenRuvekRuns((event) => {
        setLive((runs) => ({ ...runs, [event.runId]: applyRunEvent(runs[event.runId], event) }));
        if (!BEFORE_REQUEST_EVENTS.has(event.type)) releaseAfterRequest.current(event.runId);
        if (event.type === "run_started" && noteRun.current !== null && noteRun.current !== event.runId) {
          noteRun.current = null;
          resetNotes.current();
        }
        // A run's error and its end are brought into view, wherever the user had scrolled.
        if (event.type === "run_error" || event.type === "run_finished") pinned.current = true;
        if (STORE_CHANGING_EVENTS.has(event.type)) refreshRef.current();
      }),
    [],
  );

  useEffect(() => {
    if (openId === null) {
      setLoad({ state: "none" });
      return;
    }
    let current = true;
    setLoad((now) => (now.state === "loaded" && now.conversation.summary.conversationId === openId ? now : { state: "loading", id: openId }));
    readRuvekConversation(openId, turns.current).then(
      (read) =>
        current &&
        setLoad((now) => {
          // An earlier page that arrived while this read was on its way stays.
          // After an edit, a regenerate or a move between versions the shown
          // line changed: what is read replaces what was shown.
          const replace = branched.current;
          branched.current = false;
          if (replace || now.state !== "loaded" || now.conversation.summary.conversationId !== openId) return { state: "loaded", conversation: read, earlier: 0 };
          const conversation = joinPages(now.conversation, read);
          turns.current = turnsIn(conversation, CONVERSATION_PAGE_TURNS);
          return { state: "loaded", conversation, earlier: now.earlier };
        }),
      (error: unknown) => {
        if (!current) return;
        earlierFrom.current = null;
        setLoad({ state: "failed", id: openId, sentence: errorSentence(error) });
      },
    );
    return () => {
      current = false;
    };
  }, [openId, generation]);

  // A started run is the read's to show once a read holds it.
  useEffect(() => {
    if (load.state !== "loaded") return;
    const held = new Set(load.conversation.runs.map((r) => r.runId));
    setStartedRuns((now) => (now.some((s) => held.has(s.outcome.run.runId)) ? now.filter((s) => !held.has(s.outcome.run.runId)) : now));
  }, [load]);

  // One page more: the turns just before the oldest one shown.
  const showEarlier = useCallback(() => {
    if (earlierFrom.current !== null || load.state !== "loaded") return;
    const shown = load.conversation;
    const oldest = shown.messages[0];
    if (oldest === undefined) return;
    const id = shown.summary.conversationId;
    earlierFrom.current = { height: scroller.current?.scrollHeight ?? 0, earlier: load.earlier + 1 };
    pinned.current = false;
    setEarlierError(null);
    readRuvekConversation(id, CONVERSATION_PAGE_TURNS, oldest.messageId).then(
      (page) =>
        setLoad((now) => {
          if (now.state !== "loaded" || now.conversation.summary.conversationId !== id || now.conversation.messages[0]?.messageId !== oldest.messageId) {
            earlierFrom.current = null;
            return now;
          }
          const conversation = joinPages(page, now.conversation);
          turns.current = turnsIn(conversation, CONVERSATION_PAGE_TURNS);
          return { state: "loaded", conversation, earlier: now.earlier + 1 };
        }),
      (error: unknown) => {
        earlierFrom.current = null;
        setEarlierError(errorSentence(error));
      },
    );
  }, [load]);

  useLayoutEffect(() => {
    const box = scroller.current;
    const anchor = earlierFrom.current;
    if (anchor !== null && load.state === "loaded" && load.earlier >= anchor.earlier) {
      if (box !== null) box.scrollTop += Math.max(box.scrollHeight - anchor.height, 0);
      earlierFrom.current = null;
    }
    if (box === null || !pinned.current) return;
    box.scrollTop = box.scrollHeight;
    // A run's problem is read from its first line: where keeping to the end
    // cuts the newest one off at the top, move up just enough to show it whole.
    const problems = box.querySelectorAll(".ruvek-run-problem");
    const newest = problems.item(problems.length - 1);
    if (newest === null) return;
    const cut = box.getBoundingClientRect().top - newest.getBoundingClientRect().top;
    if (cut > 0 && newest.getBoundingClientRect().bottom > box.getBoundingClientRect().top) box.scrollTop -= cut;
  });

  const started = useCallback(
    (outcome: RuvekRunOutcome, fromComposer = false) => {
      if (fromComposer) {
        noteRun.current = outcome.run.runId;
      } else if (noteRun.current !== outcome.run.runId) {
        // A retry started from a run's card: the composer's notes are about another run.
        noteRun.current = null;
        resetNotes.current();
      }
      setLive((runs) => (outcome.run.runId in runs ? runs : { ...runs, [outcome.run.runId]: NO_LIVE_RUN }));
      setStartedRuns((now) => [...now.filter((s) => s.outcome.run.runId !== outcome.run.runId), { outcome, withMessage: fromComposer }]);
      setOpenId(outcome.conversationId);
      pinned.current = true;
      refresh();
    },
    [refresh, setOpenId],
  );

  // Writes the send leaves behind (its draft's removal) wait until the run's
  // request has gone: each holds the account's fence, which the run's own
  // checks before its request wait for. Its first token, its end or a few
  // seconds release them, whichever comes first.
  const afterRequest = useRef(new Map<string, { writes: Array<() => void>; timer: ReturnType<typeof setTimeout> }>());
  const releaseAfterRequest = useRef((runId: string) => {
    const waiting = afterRequest.current.get(runId);
    if (waiting === undefined) return;
    afterRequest.current.delete(runId);
    clearTimeout(waiting.timer);
    for (const write of waiting.writes) write();
  });
  const whenRequestLeft = (runId: string, write: () => void) => {
    const waiting = afterRequest.current.get(runId);
    if (waiting !== undefined) {
      waiting.writes.push(write);
      return;
    }
    const timer = setTimeout(() => releaseAfterRequest.current(runId), REQUEST_LEFT_AT_MOST_MS);
    afterRequest.current.set(runId, { writes: [write], timer });
  };
  // A chat closed meanwhile does them at once.
  useEffect(
    () => () => {
      for (const runId of [...afterRequest.current.keys()]) releaseAfterRequest.current(runId);
    },
    [],
  );
  const sendTurn = (turn: SentTurn) => {
    setUnsent(turn);
    stop.reset();
    send.run(
      async () => {
        try {
          // A new conversation is named after its first message (or its
          // file), made by the core with the turn: a refused turn makes none,
          // and a resend with the same request id lands in the same one.
          return await executeRuvekTurn({ ...turn, title: titleFromMessage(turn.content) ?? turn.firstFileName });
        } catch (error) {
          // Each file read again, so the chip of the one that failed says why.
          if (turn.attachmentKeys.length > 0) recheckAttachments(turn.attachmentKeys);
          throw error;
        }
      },
      (outcome) => {
        setUnsent(null);
        setDraft((now) => (now === turn.content ? "" : now));
        // The draft of the conversation it was sent in goes with the send (also
        // one kept before the last keys, or while another conversation is
        // open by now), unless more was typed there since.
        const sentIn = outcome.conversationId;
        const runId = outcome.run.runId;
        if (turn.conversationId === undefined && draftKey.current === null) {
          // The first message made this conversation: what the composer holds
          // beyond it is this one's draft now, and the new one's goes.
          draftKey.current = sentIn;
          keptDrafts.current.set(sentIn, "");
          const rest = draftText.current === turn.content ? "" : draftText.current;
          if (rest.trim() !== "") keepDraft(sentIn, rest);
          if ((keptDrafts.current.get(null) ?? "") !== "") {
            keptDrafts.current.set(null, "");
            whenRequestLeft(runId, () => keepDraft(null, ""));
          }
        } else {
          const left = sentIn === draftKey.current ? draftText.current : (keptDrafts.current.get(sentIn) ?? "");
          if (left === turn.content) {
            // Counted as kept at once, as keepDraft does, so nothing keeps it again meanwhile.
            keptDrafts.current.set(sentIn, "");
            whenRequestLeft(runId, () => {
              if (keptDrafts.current.get(sentIn) === "") keepDraft(sentIn, "");
            });
          }
          // The core drops a draft that was the beginning of the message with
          // it: a composer that still holds such words (an edit was sent as
          // a new message) keeps them again.
          else if (left.trim() !== "" && turn.content.trim().startsWith(left.trim())) keepDraft(sentIn, left);
        }
        // An edit sent as a new message is done with.
        setEditDraft((now) => (now !== null && now.sentAsNew === turn.requestId ? null : now));
        setAttachments((now) => now.filter((a) => !turn.attachmentKeys.includes(a.key)));
        started(outcome, true);
      },
      "Sent.",
    );
  };

  const sendDraft = () => {
    // A message may be its files alone.
    if (send.busy || (draft.trim() === "" && attachments.length === 0)) return;
    // Nothing goes half: every chip read and none refused.
    if (attachments.some((a) => a.source === null || a.check === null || a.check.error !== null)) return;
    const conversationId = openId ?? undefined;
    const keys = attachments.map((a) => a.key);
    const same =
      unsent !== null &&
      unsent.content === draft &&
      unsent.conversationId === conversationId &&
      unsent.attachmentKeys.join("\n") === keys.join("\n");
    const sources = attachments.flatMap((a) => (a.source === null ? [] : [a.source]));
    const firstFileName = attachments[0]?.check?.name;
    sendTurn(same ? unsent : { requestId: newRequestId(), content: draft, conversationId, attachmentKeys: keys, attachments: sources, firstFileName });
  };

  const submitTurn = (event: FormEvent) => {
    event.preventDefault();
    sendDraft();
  };

  // The reply being written in the open conversation, if any.
  const running = load.state === "loaded" ? load.conversation.runs.find(isCancellableRun) : undefined;
  // What became of the message the composer last sent, once the core took it.
  const sent =
    send.progress.state === "done" && noteRun.current !== null && load.state === "loaded"
      ? sentLine(load.conversation.runs.find((r) => r.runId === noteRun.current))
      : null;

  const onComposerKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const keys = { key: event.key, shiftKey: event.shiftKey, ctrlKey: event.ctrlKey, altKey: event.altKey, metaKey: event.metaKey };
    if (editsLastMessage({ ...keys, isComposing: event.nativeEvent.isComposing }, draft) && load.state === "loaded") {
      const last = lastUserMessage(load.conversation.messages);
      if (last !== undefined && !isConversationBusy(load.conversation.runs) && !editHeld) {
        event.preventDefault();
        setEditDraft(startEditDraft(load.conversation, last));
      }
      return;
    }
    const action = composerKeyAction({ key: event.key, shiftKey: event.shiftKey, isComposing: event.nativeEvent.isComposing });
    if (action === "send") {
      event.preventDefault();
      sendDraft();
    } else if (action === "stop" && running !== undefined) {
      event.preventDefault();
      stop.run(() => cancelRuvekRun(running.runId), refresh, "Cancellation requested.");
    }
  };

  const [startHint, setStartHint] = useState(false);
  // Nothing open, the composer ready for the first message of a new one.
  const startNew = useCallback(() => {
    create.reset();
    setTitle("");
    setOpenId(null);
    setStartHint(true);
    document.getElementById("ruvek-composer")?.focus();
  }, [create.reset, setOpenId]);
  const submitConversation = (event: FormEvent) => {
    event.preventDefault();
    // Without a title the conversation is made by its first message and named
    // after it, as a chat list does; one made now would stay "New Ruvek
    // conversation".
    if (title.trim() === "") {
      startNew();
      return;
    }
    setStartHint(false);
    create.run(
      () => createRuvekConversation(optional(title)),
      (summary) => {
        setTitle("");
        setOpenId(summary.conversationId);
        reload();
      },
      "Conversation created.",
    );
  };

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (!newConversationKey(event)) return;
      event.preventDefault();
      startNew();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [startNew]);

  // Renaming or deleting, from the list (one conversation at a time) or
  // from the open conversation's title.
  const [listAction, setListAction] = useState<{ readonly id: string; readonly mode: "rename" | "delete" } | null>(null);
  const [titleMode, setTitleMode] = useState<TitleMode>("show");
  useEffect(() => setTitleMode("show"), [openId]);
  const listed = useRef<readonly RuvekConversationSummary[]>(snapshot.conversations);
  listed.current = snapshot.conversations;
  // A conversation gone, here or in another window: the open one gives way
  // to the next, or to the empty state.
  const gone = useCallback(
    (conversationId: string) => {
      setListAction((now) => (now !== null && now.id === conversationId ? null : now));
      // An edit in it stays, to be sent in the conversation open next.
      setEditDraft((now) => (now !== null && now.conversationId === conversationId ? { ...now, conversationId: null, deleted: true } : now));
      if (rememberedConversation === conversationId) {
        setOpenId(nextAfterDelete(listed.current, conversationId));
        pinned.current = true;
      }
      reload();
    },
    [reload, setOpenId],
  );
  useEffect(
    () =>
      listenRuvekConversations((change) => {
        if (change.change === "deleted") gone(change.conversationId);
        else if (change.change === "renamed" && change.conversationId === rememberedConversation) refreshRef.current();
        else if (change.change === "versions" && change.conversationId === rememberedConversation) {
          // Another version is shown (here or in another window): the line is read again whole.
          branched.current = true;
          refreshRef.current();
        }
        else reload();
      }),
    [gone, reload],
  );

  // A message a search result opened: brought into view and marked once
  // the page holding it is read.
  const [target, setTarget] = useState<{ readonly conversationId: string; readonly messageId: string } | null>(null);
  // While a search is typed its results stand where the list was.
  const [searching, setSearching] = useState(false);
  const openFound = (conversationId: string, messageId: string | null) => {
    setOpenId(conversationId);
    pinned.current = messageId === null;
    setTarget(messageId === null ? null : { conversationId, messageId });
    setGeneration((n) => n + 1);
  };
  useEffect(() => {
    if (target === null || load.state !== "loaded" || load.conversation.summary.conversationId !== target.conversationId) return;
    const box = scroller.current;
    const line = Array.from(box?.querySelectorAll<HTMLElement>("[data-message-id]") ?? []).find((el) => el.dataset.messageId === target.messageId) ?? null;
    if (line !== null && box !== null) {
      pinned.current = false;
      for (const before of box.querySelectorAll("[data-search-found]")) before.removeAttribute("data-search-found");
      line.setAttribute("data-search-found", "true");
      if (typeof line.scrollIntoView === "function") line.scrollIntoView({ block: "center" });
      setTarget(null);
      return;
    }
    if (load.conversation.olderMessages > 0) showEarlier();
    else setTarget(null);
  }, [target, load, showEarlier]);

  // Where the edit stands against the line shown: at its message, or held
  // above the composer with why it cannot be saved as a version. An edit of
  // another conversation waits until that one is open again.
  const shownConversation = load.state === "loaded" ? load.conversation : null;
  const editPlace =
    editDraft === null
      ? null
      : editDraft.deleted || editDraft.conversationId === openId
        ? load.state === "loaded" || editDraft.deleted
          ? editDraftPlace(editDraft, shownConversation)
          : null
        : null;
  const editHeld = editDraft !== null && editPlace !== null && editPlace !== "editing";
  const sendEditAsNew = () => {
    if (editDraft === null || send.busy || editDraft.content.trim() === "") return;
    const turn: SentTurn = { requestId: newRequestId(), content: editDraft.content, conversationId: openId ?? undefined, attachmentKeys: [], attachments: [] };
    setEditDraft({ ...editDraft, sentAsNew: turn.requestId });
    sendTurn(turn);
  };

  const deps: RunDeps = {
    live,
    approvals: snapshot.pendingApprovals,
    decided,
    onChanged: refresh,
    provider: snapshot.provider,
    onStarted: started,
    onDecided: (approvalId, decision) => {
      setDecided((now) => ({ ...now, [approvalId]: decision }));
      refresh();
    },
    editing: editDraft !== null && editPlace === "editing" ? editDraft : null,
    onEdit: (m) => setEditDraft(m === null || load.state !== "loaded" ? null : startEditDraft(load.conversation, m)),
    onEditDraft: setEditDraft,
    editHeld,
    onBranched: (outcome) => {
      branched.current = true;
      if (outcome === null) refresh();
      else started(outcome);
    },
    models,
  };

  return (
    <div className="ruvek-chat">
      <div className="ruvek-chat-side">
        <section aria-labelledby="ruvek-conversations-title" className="ruvek-conversation-list">
          <h2 id="ruvek-conversations-title">Conversations</h2>
          <ConversationSearch onOpen={openFound} onActive={setSearching} />
          {searching ? null : snapshot.conversations.length === 0 ? (
            <p className="ruvek-empty">No conversations yet.</p>
          ) : (
            <ul>
              {snapshot.conversations.map((c) => (
                <li key={c.conversationId} data-conversation-id={c.conversationId}>
                  {listAction?.id === c.conversationId && listAction.mode === "rename" ? (
                    <TitleEditor
                      conversation={c}
                      idPrefix="ruvek-list-rename"
                      onRenamed={() => {
                        setListAction(null);
                        if (c.conversationId === openId) refresh();
                        else reload();
                      }}
                      onCancel={() => setListAction(null)}
                    />
                  ) : (
                    <span className="ruvek-conversation-row">
                      <button
                        type="button"
                        className="ruvek-open-conversation"
                        data-conversation-id={c.conversationId}
                        aria-current={c.conversationId === openId ? "true" : undefined}
                        onClick={() => {
                          setOpenId(c.conversationId);
                          pinned.current = true;
                          setGeneration((n) => n + 1);
                        }}
                      >
                        {c.title}
                      </button>
                      {LIST_ACTIONS.map(({ mode, label }) => (
                        <button
                          key={mode}
                          type="button"
                          className={`ruvek-list-${mode}`}
                          aria-label={`${label} “${c.title}”`}
                          onClick={() => setListAction({ id: c.conversationId, mode })}
                        >
                          {label}
                        </button>
                      ))}
                    </span>
                  )}
                  {listAction?.id === c.conversationId && listAction.mode === "delete" && (
                    <DeleteConfirmation
                      conversation={c}
                      idPrefix="ruvek-list-delete-confirm"
                      onDeleted={() => gone(c.conversationId)}
                      onCancel={() => setListAction(null)}
                    />
                  )}
                  <time className="ruvek-activity" dateTime={c.lastMessageAt ?? c.updatedAt}>
                    {activityTime(c.lastMessageAt ?? c.updatedAt)}
                  </time>
                  {c.lastMessagePreview !== null && (
                    <p className="ruvek-preview" title={plainPreview(c.lastMessagePreview, 400)}>
                      {plainPreview(c.lastMessagePreview)}
                    </p>
                  )}
                </li>
              ))}
            </ul>
          )}
          <form id="ruvek-new-conversation" className="record-form" onSubmit={submitConversation} noValidate>
            <TextField id="ruvek-new-title" label="Title (optional)" value={title} onChange={setTitle} />
            <div className="form-actions">
              <button type="submit" id="ruvek-new-conversation-create" disabled={create.busy} aria-keyshortcuts="Control+N" title="Ctrl+N">
                New conversation
              </button>
            </div>
            <ActionStatus id="ruvek-new-conversation" progress={create.progress} />
            <ImportButton
              onImported={(summary) => {
                setOpenId(summary.conversationId);
                reload();
              }}
            />
            {startHint && openId === null && (
              <p className="field-hint" id="ruvek-new-conversation-hint" role="status">
                Type your first message below: the conversation starts with it and is named after it.
              </p>
            )}
          </form>
        </section>
        <RuvekMemoryPanel />
      </div>
      <div className="ruvek-chat-main">
        {missingKeyNotice(snapshot.provider) !== null && (
          <p className="ruvek-key-notice" id="ruvek-missing-key" role="status">
            {missingKeyNotice(snapshot.provider)}{" "}
            <button type="button" className="ruvek-open-vault" onClick={() => go("vault")}>
              Open Key vault
            </button>
          </p>
        )}
        <RuvekModelPicker
          snapshot={snapshot}
          reload={reload}
          conversation={load.state === "loaded" ? { summary: load.conversation.summary, onPicked: refresh } : undefined}
        />
        <div
          className="ruvek-chat-scroll"
          ref={scroller}
          onScroll={(event) => {
            const box = event.currentTarget;
            pinned.current = box.scrollHeight - box.scrollTop - box.clientHeight < 40;
            // Scrolled up to the top of what is read: the turns before it follow.
            if (box.scrollTop < 40 && !pinned.current && load.state === "loaded" && load.conversation.olderMessages > 0) showEarlier();
          }}
        >
          {load.state === "none" && <p className="ruvek-empty">Open a conversation, or send a message to start a new one.</p>}
          {load.state === "loading" && <p aria-busy="true">Reading the conversation…</p>}
          {/* The first message of a conversation the send made streams while the conversation is read. */}
          {load.state === "loading" && startedRuns.some((s) => s.outcome.conversationId === load.id) && (
            <ul className="ruvek-runs">
              {startedRuns
                .filter((s) => s.outcome.conversationId === load.id)
                .map(({ outcome: { run } }) => (
                  <li key={run.runId} className="ruvek-run" data-run-id={run.runId} data-status={run.status}>
                    <LiveProgress live={live[run.runId] ?? NO_LIVE_RUN} />
                  </li>
                ))}
            </ul>
          )}
          {load.state === "failed" && (
            <p className="form-error" id="ruvek-conversation-error" role="alert">
              {load.sentence}
            </p>
          )}
          {load.state === "loaded" && (
            <ConversationView
              conversation={withStartedRuns(load.conversation, startedRuns)}
              deps={deps}
              onEarlier={showEarlier}
              earlierError={earlierError}
              titleMode={titleMode}
              onTitleMode={setTitleMode}
              onRenamed={refresh}
              onDeleted={gone}
              generation={{
                defaults: snapshot.settings,
                context: { notes: snapshot.generationNotes, ceiling: snapshot.maxOutputTokensCeiling },
              }}
            />
          )}
        </div>
        {editDraft !== null && editPlace !== null && editPlace !== "editing" && (
          <StaleEditDraft
            draft={editDraft}
            place={editPlace}
            busy={send.busy}
            onChange={(content) => setEditDraft({ ...editDraft, content })}
            onSend={sendEditAsNew}
            onDiscard={() => setEditDraft(null)}
          />
        )}
        <form
          id="ruvek-composer-form"
          className="record-form ruvek-composer"
          onSubmit={submitTurn}
          noValidate
          onDragOver={(event) => {
            if (event.dataTransfer.types.includes("Files")) event.preventDefault();
          }}
          onDrop={(event) => {
            if (event.dataTransfer.files.length === 0) return;
            event.preventDefault();
            attachFiles(event.dataTransfer.files);
          }}
          onPaste={(event) => {
            // A pasted file or picture is attached; pasted text stays text,
            // unless it is more than a message holds: then it goes as a text
            // file at once, never through the message box.
            const files = pastedFiles(event.clipboardData);
            if (files.length > 0) {
              event.preventDefault();
              attachFiles(files);
              return;
            }
            // Text is never taken here (getData of a long paste stalls the
            // page): the core reads the clipboard and answers the text, or
            // the chip of the text file a long paste becomes. The web view
            // names no type of what a paste holds, and hands a copied
            // picture over as an empty paste: no text, then a picture.
            event.preventDefault();
            pasteText(event.target instanceof HTMLTextAreaElement ? event.target : null);
          }}
        >
          <TextAreaField
            id="ruvek-composer"
            label={openId === null ? "Message (starts a new conversation)" : "Message"}
            value={draft}
            onChange={setDraft}
            onKeyDown={onComposerKey}
            hint={`Enter sends · Shift+Enter adds a line · Escape stops${openId === null ? "" : " · Up edits your last message"}`}
            rows={2}
          />
          {draftError !== null && (
            <p className="form-error" id="ruvek-draft-error" role="alert">
              {draftError}
            </p>
          )}
          <AttachmentChips
            items={attachments}
            onRemove={(key) => {
              // A chip still being read stops its read.
              if (attachments.some((a) => a.key === key && a.check === null)) cancelRuvekAttachmentRead(key).catch(() => undefined);
              setAttachments((now) => now.filter((a) => a.key !== key));
            }}
          />
          {attachError !== null && (
            <p className="form-error" id="ruvek-attach-error">
              {attachError}
            </p>
          )}
          <div className="form-actions">
            <button type="submit" id="ruvek-send" className="primary" disabled={send.busy}>
              Send
            </button>
            <button type="button" id="ruvek-attach" onClick={attachChosenFile} disabled={attachments.length >= MESSAGE_ATTACHMENT_LIMIT}>
              Attach file
            </button>
            <ConversationKnowledge
              conversationId={openId}
              knowledge={load.state === "loaded" && load.conversation.summary.conversationId === openId ? load.conversation.knowledge : null}
              defaults={snapshot.knowledge}
              provider={snapshot.provider}
              onSaved={refresh}
            />
            {running !== undefined && (
              <button
                type="button"
                id="ruvek-stop"
                disabled={stop.busy}
                onClick={() => stop.run(() => cancelRuvekRun(running.runId), refresh, "Cancellation requested.")}
              >
                Stop
              </button>
            )}
            {send.progress.state === "failed" && unsent !== null && (
              <button type="button" id="ruvek-send-again" onClick={() => sendTurn(unsent)}>
                Send again
              </button>
            )}
            {/* Beside the buttons, so the note takes no line of the conversation's height. */}
            {sent !== null && sent.settled ? (
              <p className="field-hint" id="ruvek-send-done" role="status">
                {sent.note}
              </p>
            ) : (
              <ActionStatus id="ruvek-send" progress={send.progress} />
            )}
            <ActionStatus id="ruvek-stop" progress={stop.progress} />
          </div>
        </form>
      </div>
    </div>
  );
}
