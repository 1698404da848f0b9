import { useCallback, useEffect, useState } from "react";
import {
  readContextCompressionSetupCommand,
  readContextCompressionStatus,
  type ContextCompressionStatus,
} from "../bridge/commands";
import { errorSentence } from "../bridge/talix";

type Status =
  | { state: "checking" }
  | { state: "answered"; status: ContextCompressionStatus }
  | { state: "failed"; sentence: string };

type Setup = { state: "reading" } | { state: "read"; command: string } | { state: "failed"; sentence: string };

/**
 * The local context-compression proxy: whether Claude children are routed
 * through it, where it is looked for, and the script that sets it up. The
 * status is checked when the panel opens and on request; the core's
 * sentences are shown exactly as received. Nothing is shown until the
 * proxy is set up (a route named, or a proxy that answers): a user who never
 * chose it has nothing to do here.
 */
export function ContextCompressionPanel() {
  const [status, setStatus] = useState<Status>({ state: "checking" });
  const [setup, setSetup] = useState<Setup>({ state: "reading" });
  const [configured, setConfigured] = useState(false);

  const refresh = useCallback(() => {
    let live = true;
    setStatus({ state: "checking" });
    readContextCompressionStatus().then(
      (answer) => {
        if (!live) return;
        setStatus({ state: "answered", status: answer });
        if (answer.route !== null || answer.ready) setConfigured(true);
      },
      (error: unknown) => live && setStatus({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => refresh(), [refresh]);

  useEffect(() => {
    let live = true;
    readContextCompressionSetupCommand().then(
      (command) => live && setSetup({ state: "read", command }),
      (error: unknown) => live && setSetup({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!configured) return null;
  return (
    <section className="context-compression" aria-labelledby="context-compression-title">
      <h2 id="context-compression-title">Context compression</h2>
      {status.state === "checking" && <p className="context-compression-checking">Checking the proxy…</p>}
      {status.state === "failed" && (
        <p className="context-compression-error" role="alert">
          {status.sentence}
        </p>
      )}
      {status.state === "answered" && (
        <dl className="facts context-compression-facts">
          <div>
            <dt>Proxy</dt>
            <dd id="context-compression-ready">{status.status.ready ? "Ready" : "Not ready"}</dd>
          </div>
          <div>
            <dt>Base URL</dt>
            <dd id="context-compression-base-url">{status.status.baseUrl}</dd>
          </div>
          <div>
            <dt>Route</dt>
            <dd id="context-compression-route">{status.status.route ?? "None set"}</dd>
          </div>
          <div>
            <dt>Detail</dt>
            <dd id="context-compression-detail">{status.status.detail}</dd>
          </div>
        </dl>
      )}
      <button
        type="button"
        id="context-compression-refresh"
        disabled={status.state === "checking"}
        onClick={() => {
          refresh();
        }}
      >
        Check again
      </button>
      <h3>Set-up</h3>
      {setup.state === "reading" && <p className="context-compression-setup-reading">Reading the set-up command…</p>}
      {setup.state === "failed" && <p className="context-compression-setup-error">{setup.sentence}</p>}
      {setup.state === "read" && (
        <p className="context-compression-setup">
          Run <code id="context-compression-setup-command">{setup.command}</code> from the TALIX OS source folder to
          check the proxy and see what it must provide.
        </p>
      )}
    </section>
  );
}
