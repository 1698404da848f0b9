import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { listenRuntimeUsage, readRuntimeUsage, type RuntimeUsage } from "../bridge/updates";
import { codeWords } from "./words";

const AVAILABILITY_WORDS: Readonly<Record<string, string>> = {
  available: "Available",
  constrained: "Nearly used up",
  exhausted: "Used up",
  unknown: "Not known",
};
const FRESHNESS_WORDS: Readonly<Record<string, string>> = { fresh: "Up to date", stale: "Out of date", unknown: "Not known" };
// Why the usage is not known, in words.
const REASON_WORDS: Readonly<Record<string, string>> = {
  no_observation: "No usage has been seen for this tool yet.",
  cursor_usage_unavailable: "Cursor does not report its usage on this computer.",
  model_only_observation: "Only per-model usage was seen, not the plan's overall limit.",
  stale_observation: "The last usage seen is too old to rely on.",
  invalid_window: "The tool reported a usage window that cannot be read.",
};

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
                <dd className="runtime-usage-availability" data-state={runtime.availability}>
                  {codeWords(runtime.availability, AVAILABILITY_WORDS)}
                </dd>
              </div>
              <div>
                <dt>Freshness</dt>
                <dd className="runtime-usage-freshness" data-state={runtime.freshness}>
                  {codeWords(runtime.freshness, FRESHNESS_WORDS)}
                </dd>
              </div>
              {runtime.reason !== null && (
                <div>
                  <dt>Reason</dt>
                  <dd className="runtime-usage-reason" data-reason={runtime.reason}>
                    {codeWords(runtime.reason, REASON_WORDS)}
                  </dd>
                </div>
              )}
            </dl>
            <ul className="runtime-usage-windows">
              {runtime.windows.map((w, i) => (
                <li key={`${w.label}-${i}`}>
                  <span className="runtime-usage-label">{w.label}</span>: {w.usedPercent}% used (
                  {codeWords(w.freshness, FRESHNESS_WORDS).toLowerCase()})
                </li>
              ))}
            </ul>
          </article>
        ))}
    </section>
  );
}
