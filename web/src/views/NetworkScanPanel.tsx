import { useEffect, useRef, useState } from "react";
import {
  SCAN_PROGRESS_EVENT,
  cancelLocalNetworkScan,
  parseScanProgress,
  scanLocalNetwork,
  unavailableReason,
  type LocalNetworkCandidate,
  type LocalNetworkScanProgress,
  type LocalNetworkScanResult,
} from "../bridge/networkScan";
import { errorSentence, listen } from "../bridge/talix";

/** What "Add as machine" puts into the machine form. */
export interface MachineDraft {
  readonly name: string;
  readonly sshHost: string;
}

let scanSerial = 0;
function freshScanId(): string {
  scanSerial += 1;
  return `lan-${Date.now().toString(36)}-${scanSerial}`;
}

function CandidateRows({
  candidates,
  onAddMachine,
}: {
  candidates: readonly LocalNetworkCandidate[];
  onAddMachine: (draft: MachineDraft) => void;
}) {
  return (
    <table className="records scan-results">
      <thead>
        <tr>
          <th scope="col">Address</th>
          <th scope="col">Name</th>
          <th scope="col">Ports</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {candidates.map((c) => (
          <tr key={c.address} data-scan-address={c.address}>
            <td className="scan-address">{c.address}</td>
            <td className="scan-name">
              {c.hostname === null ? "Unnamed" : c.hostname}
              {c.hostname !== null && c.hostnameSource !== null ? (
                <span className="scan-source"> via {c.hostnameSource}</span>
              ) : null}
            </td>
            <td className="scan-ports">
              <ul>
                {c.evidence.map((e) => (
                  <li key={e}>{e}</li>
                ))}
              </ul>
            </td>
            <td className="record-actions">
              <button
                type="button"
                aria-label={`Add ${c.address} as machine`}
                onClick={() => onAddMachine({ name: c.hostname ?? c.address, sshHost: c.address })}
              >
                Add as machine
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** "Scan the local network": progress from the core's events, Cancel, and the hosts found. */
export function NetworkScanPanel({ onAddMachine }: { onAddMachine: (draft: MachineDraft) => void }) {
  const [scanId, setScanId] = useState<string | null>(null);
  const [progress, setProgress] = useState<LocalNetworkScanProgress | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [result, setResult] = useState<LocalNetworkScanResult | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const current = useRef<string | null>(null);

  useEffect(() => {
    let stop: (() => void) | undefined;
    try {
      stop = listen(SCAN_PROGRESS_EVENT, (payload) => {
        try {
          const event = parseScanProgress(payload);
          if (event.scanId === current.current) setProgress(event);
        } catch {
          // a payload the page cannot read changes nothing
        }
      });
    } catch {
      stop = undefined;
    }
    return () => stop?.();
  }, []);

  const start = () => {
    const id = freshScanId();
    current.current = id;
    setScanId(id);
    setProgress(null);
    setResult(null);
    setFailure(null);
    setCancelling(false);
    scanLocalNetwork(id).then(
      (answer) => {
        if (current.current !== id) return;
        current.current = null;
        setResult(answer);
        setScanId(null);
        setCancelling(false);
      },
      (error: unknown) => {
        if (current.current !== id) return;
        current.current = null;
        setFailure(errorSentence(error));
        setScanId(null);
        setCancelling(false);
      },
    );
  };

  const cancel = () => {
    if (scanId === null) return;
    setCancelling(true);
    cancelLocalNetworkScan(scanId).catch((error: unknown) => setFailure(errorSentence(error)));
  };

  const running = scanId !== null;
  const reason = result !== null && result.status === "local network unavailable" ? unavailableReason(result) : null;
  return (
    <section className="network-scan" aria-labelledby="network-scan-title">
      <h2 id="network-scan-title">Local network</h2>
      <div className="scan-actions">
        <button type="button" onClick={start} disabled={running}>
          Scan the local network
        </button>
        {running ? (
          // Cancel waits for the scan's first report: until then the core has
          // not registered the scan and a cancel could not reach it.
          <button type="button" onClick={cancel} disabled={cancelling || progress === null}>
            {cancelling ? "Cancelling…" : "Cancel"}
          </button>
        ) : null}
      </div>
      {running ? (
        <div className="scan-progress">
          <progress max={progress?.totalHosts ?? 1} value={progress?.scannedHosts ?? 0} />
          <p className="scan-progress-text">
            {progress === null
              ? "Starting the scan…"
              : `Scanned ${progress.scannedHosts} of ${progress.totalHosts} hosts, ${progress.candidateCount} found`}
          </p>
        </div>
      ) : null}
      {failure !== null ? <p className="scan-failure" role="alert">{failure}</p> : null}
      {result !== null ? (
        <div className="scan-result" data-scan-status={result.status}>
          {reason !== null ? (
            <p className="scan-unavailable">Local network unavailable: {reason}</p>
          ) : (
            <p className="scan-summary">
              {result.status === "cancelled" ? "Scan cancelled" : result.status === "no systems found" ? "No systems found" : "Scan complete"}
              {`: ${result.scannedHosts} of ${result.totalHosts} hosts scanned on ${result.subnet}, ${result.candidates.length} found`}
            </p>
          )}
          {result.candidates.length > 0 ? <CandidateRows candidates={result.candidates} onAddMachine={onAddMachine} /> : null}
        </div>
      ) : null}
    </section>
  );
}
