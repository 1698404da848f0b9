import { useEffect, useState } from "react";
import {
  clearPeerError,
  readStreamResetProgress,
  resetStreamBaseline,
  triggerSyncNow,
  type OpenGap,
  type StreamResetProgress,
  type StreamResetReceipt,
  type SyncNowResult,
  type SyncSummary,
} from "../bridge/phoneLinkCommands";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { localTime } from "./words";

export type SummaryRead =
  | { state: "reading" }
  | { state: "read"; summary: SyncSummary }
  | { state: "failed"; sentence: string };

const STATUS_LABELS: Readonly<Record<string, string>> = {
  // Says what is true before any phone is paired; whether a phone can reach
  // this desktop is the Phone connection section's to say.
  ready_to_pair: "Not paired yet",
  pairing: "Pairing",
  paired: "Paired",
  sync_recent: "Synced recently",
  sync_error: "Needs attention",
};

// What pairing does and the one thing to do, in place of the stored status
// (which lists the protocol's limits) while no phone is paired.
export const UNPAIRED_LINE =
  "Pairing links the Ondova app on your phone to this desktop, so your conversations, memory, projects and files " +
  "stay in step. To start, choose Pair a phone above and scan the code with the app.";

export function pairingStatusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

// How often the repair dialog asks how far a stream reset has got.
const RESET_PROGRESS_EVERY_MS = 250;

const COUNT = new Intl.NumberFormat("en");

/** What the repair dialog says while a stream reset runs. */
export function streamResetProgressWords(progress: StreamResetProgress): string {
  return `Archiving the stream's events: ${COUNT.format(progress.archivedCount)} of ${COUNT.format(progress.totalCount)} archived.`;
}

/** "1 gap", "2 gaps": a count with its noun. */
export function counted(count: number, singular: string, plural = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : plural}`;
}

type Action<T> = { state: "idle" } | { state: "running" } | { state: "done"; value: T } | { state: "failed"; sentence: string };

interface StreamRepair {
  readonly gap: OpenGap;
  readonly confirm: string;
  readonly running: boolean;
  readonly error: string | null;
}

function Counts({ summary }: { summary: SyncSummary }) {
  return (
    <dl className="facts phone-sync-counts">
      <div>
        <dt>Last sync</dt>
        <dd id="phone-sync-last">{localTime(summary.lastSyncAt, "Never")}</dd>
      </div>
      <div>
        <dt>Last push</dt>
        <dd id="phone-sync-last-push">{localTime(summary.lastPushAt, "Never")}</dd>
      </div>
      <div>
        <dt>Last pull</dt>
        <dd id="phone-sync-last-pull">{localTime(summary.lastPullAt, "Never")}</dd>
      </div>
      <div>
        <dt>Conversations</dt>
        <dd id="phone-sync-conversations">{summary.syncedConversationCount}</dd>
      </div>
      <div>
        <dt>Receipts</dt>
        <dd id="phone-sync-receipts">{summary.syncedReceiptCount}</dd>
      </div>
      <div>
        <dt>Agents</dt>
        <dd id="phone-sync-agents">{summary.agentCount}</dd>
      </div>
      {/* These count the node memory an earlier phone app handed over, not
          the memory synced since: named for that, and left out when there is none. */}
      {summary.memoryEventCount + summary.memoryNodeCount + summary.memoryEdgeCount > 0 && (
        <div>
          <dt>Imported node memory</dt>
          <dd id="phone-sync-memory">
            {summary.memoryEventCount} events, {summary.memoryNodeCount} nodes, {summary.memoryEdgeCount} links
          </dd>
        </div>
      )}
    </dl>
  );
}

/**
 * The phone's sync as the desktop sees it: the status with its sentence,
 * the last sync and the counts, the last error the phone met (with Clear),
 * the open gaps of the continuity streams, each repairable after a typed
 * RESET, and "Sync now", which rings the phone and says what came of it.
 * The summary belongs to the area; every action here hands back the newer
 * one or asks the area to read it again.
 */
export function PhoneSyncPanel({
  summary,
  onSummary,
  onReread,
}: {
  summary: SummaryRead;
  onSummary: (summary: SyncSummary) => void;
  onReread: () => void;
}) {
  const [syncNow, setSyncNow] = useState<Action<SyncNowResult>>({ state: "idle" });
  const [clearing, setClearing] = useState<Action<null>>({ state: "idle" });
  const [streamRepair, setStreamRepair] = useState<StreamRepair | null>(null);
  const [resetReceipt, setResetReceipt] = useState<StreamResetReceipt | null>(null);

  const runSyncNow = () => {
    setSyncNow({ state: "running" });
    triggerSyncNow().then(
      (value) => {
        setSyncNow({ state: "done", value });
        onSummary(value.summary);
      },
      (error: unknown) => setSyncNow({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  const runClear = () => {
    setClearing({ state: "running" });
    clearPeerError().then(
      () => {
        setClearing({ state: "idle" });
        onReread();
      },
      (error: unknown) => setClearing({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  // A long stream is reset in steps: while it runs, the page asks how far it
  // has got and shows it.
  const [resetProgress, setResetProgress] = useState<StreamResetProgress | null>(null);
  const repairing = streamRepair?.running === true;
  useEffect(() => {
    if (!repairing) {
      setResetProgress(null);
      return;
    }
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      readStreamResetProgress()
        .then(
          (now) => live && setResetProgress(now.running ? now : null),
          // An older core: the button keeps saying it is repairing.
          () => {},
        )
        .finally(() => {
          if (live) timer = setTimeout(ask, RESET_PROGRESS_EVERY_MS);
        });
    };
    ask();
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [repairing]);

  const runStreamRepair = () => {
    if (streamRepair === null) return;
    const { gap, confirm } = streamRepair;
    setStreamRepair({ ...streamRepair, running: true, error: null });
    resetStreamBaseline(gap.streamId, confirm).then(
      (receipt) => {
        setStreamRepair(null);
        setResetReceipt(receipt);
        onReread();
      },
      (error: unknown) => setStreamRepair((r) => r && { ...r, running: false, error: errorSentence(error) }),
    );
  };

  return (
    <section className="phone-sync" aria-labelledby="phone-sync-title">
      <h2 id="phone-sync-title">Sync</h2>
      {summary.state === "reading" && (
        <p className="phone-sync-reading" aria-busy="true">
          Reading the sync state…
        </p>
      )}
      {summary.state === "failed" && (
        <>
          <ErrorLine className="phone-sync-error" id="phone-sync-read-error" sentence={summary.sentence} />
          <button type="button" id="phone-sync-reread" onClick={onReread}>
            Read again
          </button>
        </>
      )}
      {summary.state === "read" && (
        <>
          <p className="phone-sync-status">
            <span className="badge" id="phone-sync-badge" data-status={summary.summary.pairingStatus}>
              {pairingStatusLabel(summary.summary.pairingStatus)}
            </span>{" "}
            <span id="phone-sync-sentence">
              {summary.summary.pairingStatus === "ready_to_pair" ? UNPAIRED_LINE : summary.summary.status}
            </span>
          </p>
          {summary.summary.pairingStatus === "ready_to_pair" && (
            <details className="phone-sync-status-details">
              <summary>Details</summary>
              <p id="phone-sync-status-detail">{summary.summary.status}</p>
            </details>
          )}
          <Counts summary={summary.summary} />
          {summary.summary.peerError !== null && (
            <div className="phone-peer-error" id="phone-peer-error" role="alert">
              <p>
                The phone's last request failed
                {summary.summary.peerError.at !== null && <> at {summary.summary.peerError.at}</>}:{" "}
                <code id="phone-peer-error-code">{summary.summary.peerError.code ?? ""}</code>{" "}
                <span id="phone-peer-error-message">{summary.summary.peerError.message ?? ""}</span>
              </p>
              {clearing.state === "failed" && (
                <ErrorLine className="phone-peer-clear-error" sentence={clearing.sentence} />
              )}
              <button
                type="button"
                id="phone-peer-error-clear"
                disabled={clearing.state === "running"}
                onClick={runClear}
              >
                {clearing.state === "running" ? "Clearing…" : "Clear"}
              </button>
            </div>
          )}
          <h3>Open gaps</h3>
          {summary.summary.openGaps.length === 0 ? (
            <p id="phone-gaps-none">No open gaps: every stream is complete.</p>
          ) : (
            <ul className="phone-gaps" id="phone-gaps">
              {summary.summary.openGaps.map((gap) => (
                <li key={`${gap.streamId}/${gap.deviceId}/${gap.missingFrom}`} className="phone-gap">
                  <code className="phone-gap-stream">{gap.streamId}</code> from{" "}
                  <span className="phone-gap-device">{gap.deviceId}</span>: events {gap.missingFrom} to{" "}
                  {gap.missingThrough} missing, <span className="phone-gap-status">{gap.status}</span> since{" "}
                  {localTime(gap.requestedAt)}
                  {/* An abandoned gap is settled: its stream was reset or its phone removed. */}
                  {gap.status === "requested" && (
                    <>
                      {" "}
                      <button
                        type="button"
                        className="phone-gap-repair"
                        disabled={streamRepair !== null}
                        onClick={() => {
                          setResetReceipt(null);
                          setStreamRepair({ gap, confirm: "", running: false, error: null });
                        }}
                      >
                        Repair stream
                      </button>
                    </>
                  )}
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      {streamRepair !== null && (
        <div className="phone-stream-dialog" role="dialog" aria-labelledby="phone-stream-title" id="phone-stream-dialog">
          <h4 id="phone-stream-title">
            Repair stream <code>{streamRepair.gap.streamId}</code>
          </h4>
          <p>
            This archives the stream's events on this desktop and starts it again from the phone's next push; its
            gaps are abandoned. Type RESET to continue.
          </p>
          <label htmlFor="phone-stream-confirm">Confirmation</label>
          <input
            id="phone-stream-confirm"
            type="text"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            value={streamRepair.confirm}
            disabled={streamRepair.running}
            onChange={(e) => {
              const confirm = e.target.value;
              setStreamRepair((r) => r && { ...r, confirm });
            }}
          />
          {streamRepair.running && resetProgress !== null && resetProgress.totalCount > 0 && (
            <div className="phone-stream-progress" role="status">
              <p id="phone-stream-progress">{streamResetProgressWords(resetProgress)}</p>
              <progress
                id="phone-stream-progress-bar"
                value={resetProgress.archivedCount}
                max={resetProgress.totalCount}
              />
            </div>
          )}
          {streamRepair.error !== null && (
            <ErrorLine className="phone-stream-error" id="phone-stream-error" sentence={streamRepair.error} />
          )}
          <div className="actions">
            <button
              type="button"
              id="phone-stream-run"
              disabled={streamRepair.running || streamRepair.confirm === ""}
              aria-busy={streamRepair.running}
              onClick={runStreamRepair}
            >
              {streamRepair.running ? "Repairing…" : "Repair stream"}
            </button>
            <button
              type="button"
              id="phone-stream-cancel"
              disabled={streamRepair.running}
              onClick={() => setStreamRepair(null)}
            >
              Cancel
            </button>
          </div>
        </div>
      )}
      {resetReceipt !== null && (
        <div className="phone-stream-receipt" id="phone-stream-receipt" role="status">
          <p>
            Stream <code id="phone-stream-receipt-stream">{resetReceipt.streamId}</code> was reset (
            <span id="phone-stream-receipt-status">{resetReceipt.status}</span>):{" "}
            <span id="phone-stream-receipt-counts">
              {counted(resetReceipt.archivedCount, "event")} archived up to sequence {resetReceipt.priorMaxSequence},{" "}
              {counted(resetReceipt.abandonedGapCount, "gap")} abandoned
            </span>
            .
          </p>
          <p>
            Receipt <code id="phone-stream-receipt-id">{resetReceipt.receiptId}</code> at {localTime(resetReceipt.resetAt)}
          </p>
        </div>
      )}
      {summary.state === "read" && summary.summary.pairingStatus === "ready_to_pair" ? (
        // Nothing to ring yet: pairing is the one thing to do first.
        <p id="phone-sync-unpaired">Pair a phone above to sync with it.</p>
      ) : (
        <button
          type="button"
          id="phone-sync-now"
          disabled={syncNow.state === "running"}
          aria-busy={syncNow.state === "running"}
          onClick={runSyncNow}
        >
          {syncNow.state === "running" ? "Asking the phone to sync…" : "Sync now"}
        </button>
      )}
      {syncNow.state === "done" && (
        <p className="phone-sync-now-result" id="phone-sync-now-message" role="status">
          {syncNow.value.message}
        </p>
      )}
      {syncNow.state === "failed" && (
        <ErrorLine className="phone-sync-now-error" id="phone-sync-now-error" sentence={syncNow.sentence} />
      )}
    </section>
  );
}
