import { useCallback, useEffect, useState } from "react";
import { TalixMark } from "../brand/TalixMark";
import { listThreads, type VelmarrThread } from "../bridge/velmarr";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { ReadyPlans } from "./PlansPanel";
import { ThreadDetail } from "./VelmarrThreads";

/** A Velmarr session window: that one thread's coding view. */
export function SessionWindow({ sessionId }: { sessionId: string | null }) {
  const [thread, setThread] = useState<VelmarrThread | null | "gone">(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    if (sessionId === null) return;
    try {
      const found = (await listThreads()).find((t) => t.id === sessionId);
      setThread(found ?? "gone");
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
  }, [sessionId]);
  useEffect(() => {
    void reload();
  }, [reload]);

  return (
    <main className="session" aria-labelledby="session-title">
      <header className="startup-header">
        <TalixMark size={32} />
        <h1 id="session-title">V.E.L.M.A.R.R. thread</h1>
      </header>
      {sessionId === null ? (
        <p className="startup-message">This window was opened without a session to show.</p>
      ) : (
        <p className="startup-message">
          Session <code className="session-id">{sessionId}</code>
        </p>
      )}
      {thread === "gone" && <p id="session-gone">This thread no longer exists for the signed-in account.</p>}
      {thread !== null && thread !== "gone" && (
        <ThreadDetail
          key={thread.id}
          thread={thread}
          inOwnWindow
          onChanged={(next) => {
            if (next === null) setThread("gone");
            void reload();
          }}
        />
      )}
      {sessionId !== null && <ReadyPlans sessionId={sessionId} />}
      {error !== null && <ErrorLine id="session-error" className="form-error" sentence={error} />}
    </main>
  );
}
