import { TalixMark } from "../brand/TalixMark";
import { repairOutcome, type WorkspaceRepairStatus } from "../bridge/commands";

const HEADINGS = {
  ready: "Start-up finished",
  attention: "Start-up finished with notes",
  stopped: "Start-up stopped",
} as const;

/**
 * The start-up status as the core published it. The message and every detail
 * are the core's own sentences and are shown exactly as received.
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
              <li key={i}>{detail}</li>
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

export function StartupLoading() {
  return (
    <main className="startup" aria-busy="true">
      <header className="startup-header">
        <TalixMark size={40} />
        <h1>Starting TALIX OS</h1>
      </header>
      <p className="startup-message">Reading the start-up status…</p>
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
