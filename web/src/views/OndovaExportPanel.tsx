import { useCallback, useEffect, useRef, useState } from "react";
import {
  exportOndovaAgentContextFolders,
  readOndovaExportStatus,
  type OndovaExportStatus,
} from "../bridge/ondovaExport";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { localTime } from "./words";

type Status =
  | { state: "reading" }
  | { state: "read"; status: OndovaExportStatus }
  | { state: "failed"; sentence: string };

/**
 * The agent context export of the phone link: where the "Ondova Sync" folder
 * is, whether it exists, how many files it holds and the latest export, with
 * the redaction rule the export follows. "Export" rewrites the folder; the
 * core's sentences are shown exactly as received.
 */
export function OndovaExportPanel() {
  const [status, setStatus] = useState<Status>({ state: "reading" });
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  // The status of the newest request wins: a first read that answers after
  // an export must not put the older status back.
  const latest = useRef(0);

  useEffect(() => {
    let live = true;
    const request = ++latest.current;
    readOndovaExportStatus().then(
      (answer) => live && request === latest.current && setStatus({ state: "read", status: answer }),
      (error: unknown) =>
        live && request === latest.current && setStatus({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const runExport = useCallback(() => {
    setExporting(true);
    setExportError(null);
    const request = ++latest.current;
    exportOndovaAgentContextFolders().then(
      (answer) => {
        if (request === latest.current) setStatus({ state: "read", status: answer });
        setExporting(false);
      },
      (error: unknown) => {
        setExportError(errorSentence(error));
        setExporting(false);
      },
    );
  }, []);

  return (
    <section className="ondova-export" aria-labelledby="ondova-export-title">
      <h2 id="ondova-export-title">Agent context export</h2>
      {status.state === "reading" && <p>Reading the export folder…</p>}
      {status.state === "failed" && (
        <ErrorLine className="ondova-export-error" sentence={status.sentence} />
      )}
      {status.state === "read" && (
        <>
          <dl className="facts ondova-export-facts">
            <div>
              <dt>Folder</dt>
              <dd id="ondova-export-root">{status.status.exportRoot}</dd>
            </div>
            <div>
              <dt>Exists</dt>
              <dd id="ondova-export-exists">{status.status.exists ? "Yes" : "No"}</dd>
            </div>
            <div>
              <dt>Files</dt>
              <dd id="ondova-export-file-count">{status.status.fileCount}</dd>
            </div>
            <div>
              <dt>Latest export</dt>
              <dd id="ondova-export-latest">
                {status.status.latestReceipt === null
                  ? "None yet"
                  : `${status.status.latestReceipt.id} at ${localTime(status.status.latestReceipt.createdAt)}: ` +
                    `${status.status.latestReceipt.agentCount} agents, ${status.status.latestReceipt.fileCount} files`}
              </dd>
            </div>
          </dl>
          <p className="ondova-export-policy" id="ondova-export-policy">
            {status.status.redactionPolicy}
          </p>
        </>
      )}
      {exportError !== null && (
        <p className="ondova-export-error" id="ondova-export-refusal" role="alert">
          {exportError}
        </p>
      )}
      <button type="button" id="ondova-export-run" disabled={exporting} onClick={runExport}>
        {exporting ? "Exporting…" : "Export"}
      </button>
    </section>
  );
}
