import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { listenRuntimeUsage, readRuntimeUsage, type RuntimeUsage } from "../bridge/updates";

type Load =
  | { readonly state: "reading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "read"; readonly usage: readonly RuntimeUsage[] };

/**
 * The usage allowance left to the four coding-agent tools: one card per tool
 * with its windows, availability, freshness and reason. It reads the stored
 * report when opened and on Refresh, and takes each report the core sends.
 */
export function RuntimeUsagePanel() {
  const [load, setLoad] = useState<Load>({ state: "reading" });

  const refresh = useCallback(() => {
    setLoad({ state: "reading" });
    readRuntimeUsage().then(
      (usage) => setLoad({ state: "read", usage }),
      (error: unknown) => setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
  }, []);

  useEffect(() => {
    refresh();
    return listenRuntimeUsage((usage) => setLoad({ state: "read", usage }));
  }, [refresh]);

  return (
    <section className="runtime-usage" aria-labelledby="runtime-usage-title">
      <h2 id="runtime-usage-title">Coding-agent usage</h2>
      <button type="button" id="runtime-usage-refresh" onClick={refresh}>
        Refresh
      </button>
      {load.state === "reading" && <p>Reading the usage report…</p>}
      {load.state === "failed" && (
        <p className="runtime-usage-error" role="alert" id="runtime-usage-error">
          {load.sentence}
        </p>
      )}
      {load.state === "read" &&
        load.usage.map((runtime) => (
          <article className="runtime-usage-card" key={runtime.name} id={`runtime-usage-${runtime.name.toLowerCase()}`}>
            <h3>{runtime.name}</h3>
            <dl className="facts">
              <div>
                <dt>Availability</dt>
                <dd className="runtime-usage-availability">{runtime.availability}</dd>
              </div>
              <div>
                <dt>Freshness</dt>
                <dd className="runtime-usage-freshness">{runtime.freshness}</dd>
              </div>
              {runtime.reason !== null && (
                <div>
                  <dt>Reason</dt>
                  <dd className="runtime-usage-reason">{runtime.reason}</dd>
                </div>
              )}
            </dl>
            <ul className="runtime-usage-windows">
              {runtime.windows.map((w, i) => (
                <li key={`${w.label}-${i}`}>
                  <span className="runtime-usage-label">{w.label}</span>: {w.usedPercent}% used ({w.freshness})
                </li>
              ))}
            </ul>
          </article>
        ))}
    </section>
  );
}
