import { TalixMark } from "../brand/TalixMark";

/** A Velmarr session window. The session view itself is not built yet. */
export function SessionWindow({ sessionId }: { sessionId: string | null }) {
  return (
    <main className="session" aria-labelledby="session-title">
      <header className="startup-header">
        <TalixMark size={32} />
        <h1 id="session-title">Velmarr session</h1>
      </header>
      {sessionId === null ? (
        <p className="startup-message">This window was opened without a session to show.</p>
      ) : (
        <p className="startup-message">
          Session <code className="session-id">{sessionId}</code>
        </p>
      )}
      <p className="area-unbuilt">The session view is not built yet in this version of TALIX OS.</p>
    </main>
  );
}
