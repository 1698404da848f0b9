import { useEffect, useState } from "react";
import {
  configureTailscaleServe,
  listenerAddress,
  readPairingServer,
  type PairingServer,
  type TransportSetupResult,
} from "../bridge/phoneLink";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";

type Listener = { state: "reading" } | { state: "read"; server: PairingServer } | { state: "failed"; sentence: string };

type Setup =
  | { state: "idle" }
  | { state: "running" }
  | { state: "done"; result: TransportSetupResult }
  | { state: "failed"; sentence: string };

function ListenerFacts({ server }: { server: PairingServer }) {
  return (
    <dl className="facts phone-listener-facts">
      <div>
        <dt>Listener</dt>
        <dd id="phone-listener-address">{listenerAddress(server)}</dd>
      </div>
      <div>
        <dt>Reachable from a phone</dt>
        <dd id="phone-reachable">{server.phoneReady ? "Yes" : "Not yet"}</dd>
      </div>
      <div>
        <dt>Server URL</dt>
        <dd id="phone-server-url">{server.serverUrl === "" ? "None yet" : server.serverUrl}</dd>
      </div>
      <div>
        <dt>Transports</dt>
        <dd>
          {server.transports.length === 0 ? (
            <span id="phone-transports-none">None proven yet</span>
          ) : (
            <ul id="phone-transports">
              {server.transports.map((t) => (
                <li key={t.baseUrl}>
                  {t.baseUrl} ({t.kind})
                </li>
              ))}
            </ul>
          )}
        </dd>
      </div>
      {server.repair !== null && (
        <div>
          <dt>Needs attention</dt>
          <dd id="phone-repair">{server.repair}</dd>
        </div>
      )}
    </dl>
  );
}

/**
 * How a phone reaches this desktop: the continuity listener's address,
 * whether a proven HTTPS transport makes it reachable, and the one-step
 * Tailscale Serve setup. The core's sentences are shown as received.
 */
export function PhoneLinkListener() {
  const [listener, setListener] = useState<Listener>({ state: "reading" });
  const [setup, setSetup] = useState<Setup>({ state: "idle" });

  useEffect(() => {
    let live = true;
    readPairingServer().then(
      (server) => live && setListener({ state: "read", server }),
      (error: unknown) => live && setListener({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const runSetup = () => {
    setSetup({ state: "running" });
    configureTailscaleServe().then(
      (result) => {
        setSetup({ state: "done", result });
        setListener({ state: "read", server: result.server });
      },
      (error: unknown) => setSetup({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  return (
    <section className="phone-listener" aria-labelledby="phone-listener-title">
      <h2 id="phone-listener-title">Phone connection</h2>
      {listener.state === "reading" && <p className="phone-listener-reading">Starting the phone listener…</p>}
      {listener.state === "failed" && (
        <ErrorLine className="phone-listener-error" sentence={listener.sentence} />
      )}
      {listener.state === "read" && <ListenerFacts server={listener.server} />}
      <button type="button" id="phone-tailscale-setup" disabled={setup.state === "running"} aria-busy={setup.state === "running"} onClick={runSetup}>
        {setup.state === "running" ? "Setting up Tailscale Serve…" : "Set up Tailscale Serve"}
      </button>
      {setup.state === "failed" && (
        <ErrorLine className="phone-setup-error" sentence={setup.sentence} />
      )}
      {setup.state === "done" && (
        <div className="phone-setup-result" role="status">
          <p id="phone-setup-message">{setup.result.message}</p>
          <p>
            Outcome: <code id="phone-setup-outcome">{setup.result.outcome}</code>
          </p>
          <ul id="phone-setup-diagnostics">
            {setup.result.diagnostics.map((d) => (
              <li key={d}>{d}</li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
