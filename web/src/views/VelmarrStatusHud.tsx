// The persona's status at a glance: offline, listening, working or
// switching; the seated model and the one a switch moves to; the three
// coding-agent tools' connections; and the delegation switch.
import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { readStatus, setDelegateEnabled, type VelmarrStatus } from "../bridge/velmarrCore";
import { ErrorLine } from "./errorLine";
import { Fold } from "./Fold";

export function VelmarrStatusHud({ sessionId, version }: { sessionId?: string; version?: number }) {
  const [status, setStatus] = useState<VelmarrStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setStatus(await readStatus(sessionId));
    } catch (e) {
      setError(errorSentence(e));
    }
  }, [sessionId]);
  useEffect(() => {
    void reload();
  }, [reload, version]);
  const toggle = async (enabled: boolean) => {
    setError(null);
    try {
      await setDelegateEnabled(enabled);
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const summary =
    status === null
      ? error !== null
        ? "Could not be read"
        : "Reading…"
      : `${status.hud} · ${status.activeModelId} · delegation ${status.delegate.enabled ? "on" : "off"}`;
  return (
    <Fold id="velmarr-status-fold" title="Status" level={3} summary={summary}>
      <section className="velmarr-hud" aria-label="Velmarr status" aria-busy={status === null && error === null}>
        {status !== null && (
          <>
            <p id="velmarr-hud" data-hud={status.hud}>
              {status.hud}
            </p>
            <p className="velmarr-hud-model">
              Seated: <span id="velmarr-hud-active">{status.activeModelId}</span>
              {status.pendingModelId !== null && (
                <>
                  {" "}
                  → <span id="velmarr-hud-pending">{status.pendingModelId}</span>
                </>
              )}
            </p>
            <ul className="velmarr-hud-connections">
              {status.connections.map((c) => (
                <li key={c.runtime} data-runtime={c.runtime} data-ready={c.installed && c.authenticated}>
                  {c.label}: {!c.installed ? "not installed" : c.authenticated ? "ready" : "signed out"}
                </li>
              ))}
            </ul>
            <label>
              <input type="checkbox" id="velmarr-hud-delegate" checked={status.delegate.enabled}
                onChange={(e) => void toggle(e.target.checked)} /> Delegation
            </label>
            <p className="velmarr-hud-routing">{status.delegate.routingSummary}</p>
          </>
        )}
        {error !== null && <ErrorLine className="form-error" sentence={error} />}
      </section>
    </Fold>
  );
}
