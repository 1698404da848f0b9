import { useEffect, useState } from "react";
import { connectKeldaRuntimes, KELDA_RUNTIMES, readKeldaConnectionStatus, type KeldaConnection } from "../bridge/kelda";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { codeWords } from "./words";

// The "Agent runtimes" part of the key vault: each agent command-line tool
// with its connection state in words and the desktop's detail (advice to run
// the command-line client points at this panel's Connect button). The
// owner picks runtimes and connects them (90 to 370 seconds at most; the
// rest of the window stays usable meanwhile) or refreshes the status (up to
// 100 seconds).

type Running = "connect" | "refresh" | null;

const STATE_WORDS: Readonly<Record<string, string>> = {
  not_installed: "Not installed",
  failed: "Not connected",
  already_connected: "Connected",
  connected: "Connected",
  timed_out: "Timed out",
};

/**
 * The desktop's detail with its advice to run the command-line client
 * ("run talix connect") replaced by this panel's own Connect button; null
 * when the detail gives no such advice.
 */
export function connectAdvice(detail: string): string | null {
  const advice = /^(.*?)[;,.]?\s*run talix connect( to repair)?\.?$/.exec(detail);
  if (advice === null) return null;
  const said = advice[1] ?? "";
  return `${said}. Tick it and press Connect below${advice[2] !== undefined ? " to repair it" : ""}.`;
}

function Detail({ detail }: { detail: string }) {
  const plain = connectAdvice(detail);
  if (plain === null) return <>{detail}</>;
  return (
    <>
      <span className="kelda-detail-plain">{plain}</span>
      <details className="error-details">
        <summary>Details</summary>
        <p className="error-original">{detail}</p>
      </details>
    </>
  );
}

export function AgentRuntimes() {
  const [rows, setRows] = useState<ReadonlyMap<string, KeldaConnection>>(new Map());
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [running, setRunning] = useState<Running>("refresh");
  const [error, setError] = useState<string | null>(null);

  const take = (results: readonly KeldaConnection[]) =>
    setRows((old) => {
      const next = new Map(old);
      for (const r of results) next.set(r.runtimeId, r);
      return next;
    });

  const run = (what: Exclude<Running, null>, action: () => Promise<KeldaConnection[]>) => {
    setRunning(what);
    setError(null);
    action().then(
      (results) => {
        take(results);
        setRunning(null);
      },
      (e: unknown) => {
        setError(errorSentence(e));
        setRunning(null);
      },
    );
  };

  useEffect(() => {
    let live = true;
    readKeldaConnectionStatus().then(
      (results) => {
        if (!live) return;
        take(results);
        setRunning(null);
      },
      (e: unknown) => {
        if (!live) return;
        setError(errorSentence(e));
        setRunning(null);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const toggle = (id: string) =>
    setChosen((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <section className="vault-agent-runtimes" aria-labelledby="vault-agent-runtimes-title">
      <h3 id="vault-agent-runtimes-title">Agent runtimes</h3>
      {error !== null && <ErrorLine className="kelda-error" sentence={error} />}
      <table className="records kelda-runtimes">
        <thead>
          <tr>
            <th scope="col">
              <span className="visually-hidden">Choose</span>
            </th>
            <th scope="col">Runtime</th>
            <th scope="col">State</th>
            <th scope="col">Detail</th>
          </tr>
        </thead>
        <tbody>
          {KELDA_RUNTIMES.map((runtime) => {
            const row = rows.get(runtime.id);
            return (
              <tr key={runtime.id} data-runtime={runtime.id}>
                <td>
                  <input
                    type="checkbox"
                    aria-label={`Connect ${runtime.name}`}
                    checked={chosen.has(runtime.id)}
                    disabled={running !== null}
                    onChange={() => toggle(runtime.id)}
                  />
                </td>
                <td>{runtime.name}</td>
                <td>
                  <span className={`badge kelda-state kelda-state-${row?.state ?? "unknown"}`} data-state={row?.state}>
                    {row === undefined ? "—" : codeWords(row.state, STATE_WORDS)}
                  </span>
                </td>
                <td className="kelda-detail">{row === undefined ? "" : <Detail detail={row.detail} />}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <p className="kelda-actions">
        <button
          type="button"
          id="kelda-connect"
          disabled={running !== null || chosen.size === 0}
          onClick={() => run("connect", () => connectKeldaRuntimes([...chosen]))}
        >
          Connect
        </button>{" "}
        <button
          type="button"
          id="kelda-refresh"
          disabled={running !== null}
          onClick={() => run("refresh", readKeldaConnectionStatus)}
        >
          Refresh status
        </button>
        {running === "connect" && (
          <span role="status" className="kelda-running">
            {" "}
            Connecting… this can take a few minutes.
          </span>
        )}
        {running === "refresh" && (
          <span role="status" className="kelda-running">
            {" "}
            Checking the runtimes…
          </span>
        )}
      </p>
    </section>
  );
}
