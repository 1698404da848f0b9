import { useEffect, useState } from "react";
import {
  clearReflexKey,
  reflexDiag,
  reflexLog,
  saveReflexConfig,
  setReflexKey,
  testReflex,
  type ReflexCall,
  type ReflexDiag,
} from "../bridge/local";
import { errorSentence } from "../bridge/talix";
import { TextField } from "./fields";
import { useOneAtATime } from "./LocalModelCard";
import { localTime } from "./words";

/** How many call log records the screen shows, newest first. */
export const CALL_LOG_ROWS = 20;

/** The stored key as the screen shows it: an ellipsis and its last characters. */
export function maskedKey(diag: ReflexDiag): string {
  return diag.keyPresent && diag.keySuffix !== null ? `…${diag.keySuffix}` : "No key stored";
}

type TestOutcome = { state: "none" } | { state: "not_sent" } | { state: "sent"; call: ReflexCall };

function Milliseconds({ value }: { value: number | null }) {
  return <>{value === null ? "—" : `${value} ms`}</>;
}

function CallRow({ call }: { call: ReflexCall }) {
  return (
    <tr>
      <td>
        <time dateTime={call.at}>{localTime(call.at)}</time>
      </td>
      <td>{call.purpose}</td>
      <td>{call.model}</td>
      <td>{call.ms} ms</td>
      <td className="reflex-comparison" data-comparison={call.comparison ?? ""}>
        {call.comparison ?? "—"}
      </td>
      <td>{call.error ?? ""}</td>
    </tr>
  );
}

/**
 * The Pel reflex settings: the key (only its last characters are ever
 * shown), whether the gates may call the service and with which model, a
 * test call, today's figures and the call log.
 */
export function PelSettings() {
  const [diag, setDiag] = useState<ReflexDiag | null>(null);
  const [calls, setCalls] = useState<readonly ReflexCall[]>([]);
  const [key, setKey] = useState("");
  const [enabled, setEnabled] = useState(false);
  const [model, setModel] = useState("");
  const [test, setTest] = useState<TestOutcome>({ state: "none" });
  const [error, setError] = useState<string | null>(null);
  const action = useOneAtATime();

  const show = (next: ReflexDiag) => {
    setDiag(next);
    setEnabled(next.enabled);
    setModel(next.model);
  };
  const refreshLog = async () => setCalls(await reflexLog(CALL_LOG_ROWS));

  useEffect(() => {
    action.start(async () => {
      try {
        show(await reflexDiag());
        await refreshLog();
      } catch (e) {
        setError(errorSentence(e));
      }
    });
    // Read once when the screen opens.
  }, []);

  const run = (step: () => Promise<void>) =>
    action.start(async () => {
      setError(null);
      try {
        await step();
      } catch (e) {
        setError(errorSentence(e));
      }
    });
  const saveKey = () => {
    // The key lives only in its field until the core has it.
    const entered = key;
    setKey("");
    run(async () => show(await setReflexKey(entered)));
  };
  const clearKey = () => run(async () => show(await clearReflexKey()));
  const save = () => run(async () => show(await saveReflexConfig(enabled, model, diag?.filmingMode ?? false)));
  const runTest = () =>
    run(async () => {
      setTest({ state: "none" });
      const call = await testReflex();
      setTest(call === null ? { state: "not_sent" } : { state: "sent", call });
      show(await reflexDiag());
      await refreshLog();
    });

  return (
    <section className="pel-settings" aria-labelledby="pel-settings-title">
      <h2 id="pel-settings-title">Pel reflex gates</h2>
      {diag === null && error === null && <p aria-busy="true">Reading the reflex settings…</p>}
      {diag !== null && (
        <>
          <p>
            Key: <span id="pel-key">{maskedKey(diag)}</span>
          </p>
          <form
            aria-label="Pel key"
            onSubmit={(e) => {
              e.preventDefault();
              saveKey();
            }}
          >
            <TextField
              id="pel-key-input"
              label="Pel API key"
              type="password"
              autoComplete="new-password"
              value={key}
              onChange={setKey}
              disabled={action.busy}
              hint="Kept in the system keyring; only its last four characters are shown."
            />
            <div className="form-actions">
              <button type="submit" className="primary" id="pel-key-save" disabled={action.busy}>
                Save key
              </button>
              <button type="button" id="pel-key-clear" disabled={action.busy || !diag.keyPresent} onClick={clearKey}>
                Clear
              </button>
            </div>
          </form>
          <form
            aria-label="Pel gates"
            onSubmit={(e) => {
              e.preventDefault();
              save();
            }}
          >
            <div className="field">
              <label htmlFor="pel-enabled">
                <input
                  id="pel-enabled"
                  type="checkbox"
                  checked={enabled}
                  disabled={action.busy}
                  onChange={(e) => setEnabled(e.target.checked)}
                />{" "}
                Let the gates ask Pel
              </label>
            </div>
            <TextField id="pel-model" label="Model ID" value={model} onChange={setModel} disabled={action.busy} />
            <div className="form-actions">
              <button type="submit" className="primary" id="pel-save" disabled={action.busy}>
                Save
              </button>
              <button type="button" id="pel-test" disabled={action.busy} onClick={runTest}>
                Test
              </button>
            </div>
          </form>
          {test.state === "not_sent" && <p id="pel-test-result">No Pel key is stored, so nothing was sent.</p>}
          {test.state === "sent" && (
            <p id="pel-test-result" data-ok={test.call.error === null}>
              {test.call.error === null
                ? `Pel answered in ${test.call.ms} ms (${test.call.model}).`
                : `The test call failed: ${test.call.error}`}
            </p>
          )}
          <dl className="facts pel-diag" id="pel-diag">
            <dt>Gates</dt>
            <dd id="pel-diag-enabled">{diag.enabled ? "On" : "Off"}</dd>
            <dt>Calls today</dt>
            <dd id="pel-diag-calls">{diag.callsToday}</dd>
            <dt>Tokens today</dt>
            <dd id="pel-diag-tokens">{diag.tokensToday}</dd>
            <dt>Cost today</dt>
            <dd id="pel-diag-cost">${diag.costUsdToday.toFixed(6)}</dd>
            <dt>Median time</dt>
            <dd id="pel-diag-p50">
              <Milliseconds value={diag.p50Ms} />
            </dd>
            <dt>95th percentile</dt>
            <dd id="pel-diag-p95">
              <Milliseconds value={diag.p95Ms} />
            </dd>
          </dl>
          {calls.length === 0 && <p id="pel-log-empty">No calls to Pel yet.</p>}
          <table className="records pel-log" id="pel-log" hidden={calls.length === 0}>
            <caption>Recent calls</caption>
            <thead>
              <tr>
                <th>At</th>
                <th>Purpose</th>
                <th>Model</th>
                <th>Time</th>
                <th>Rule check</th>
                <th>Error</th>
              </tr>
            </thead>
            <tbody>
              {calls.map((call, i) => (
                <CallRow key={`${call.at}-${i}`} call={call} />
              ))}
            </tbody>
          </table>
        </>
      )}
      {error !== null && (
        <p className="form-error" id="pel-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
