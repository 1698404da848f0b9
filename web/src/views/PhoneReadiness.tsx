import { useEffect, useState } from "react";
import { readSyncReadiness, type SyncReadiness } from "../bridge/phoneLinkCommands";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { localTime } from "./words";

export const NOT_REACHABLE_STATUS =
  "Not ready to pair yet: no phone can reach this desktop. See Phone connection above for what to set up.";

type Read = { state: "reading" } | { state: "read"; value: SyncReadiness } | { state: "failed"; sentence: string };

/** What the phone link is set up with: its contract, route, folders and redaction rule. */
export function PhoneReadiness() {
  const [read, setRead] = useState<Read>({ state: "reading" });

  useEffect(() => {
    let live = true;
    readSyncReadiness().then(
      (value) => live && setRead({ state: "read", value }),
      (e: unknown) => live && setRead({ state: "failed", sentence: errorSentence(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="phone-readiness" aria-labelledby="phone-readiness-title">
      <h2 id="phone-readiness-title">Readiness</h2>
      {read.state === "reading" && <p>Reading the phone link's readiness…</p>}
      {read.state === "failed" && <ErrorLine className="phone-readiness-error" id="phone-readiness-error" sentence={read.sentence} />}
      {read.state === "read" && (
        <dl className="facts" id="phone-readiness-facts">
          <div>
            <dt>Status</dt>
            <dd id="phone-readiness-status">
              {read.value.phoneReady === false ? (
                // The core's status says "ready to pair" from its own side
                // alone; while no phone can reach this desktop that reads
                // as a second, contrary state, so the one true state leads.
                <>
                  <span className="error-plain phone-readiness-plain">{NOT_REACHABLE_STATUS}</span>
                  <details className="error-details">
                    <summary>Details</summary>
                    <p className="error-original">{read.value.status.trim()}</p>
                  </details>
                </>
              ) : (
                read.value.status.trim()
              )}
            </dd>
          </div>
          <div>
            <dt>Network service</dt>
            <dd id="phone-readiness-network">{read.value.networkServiceEnabled ? "On" : "Off"}</dd>
          </div>
          <div>
            <dt>Workspace</dt>
            <dd id="phone-readiness-workspace">{read.value.workspaceRoot}</dd>
          </div>
          <div>
            <dt>Export folder</dt>
            <dd id="phone-readiness-export">{read.value.exportRoot}</dd>
          </div>
          <div>
            <dt>Redaction</dt>
            <dd id="phone-readiness-redaction">{read.value.redactionPolicy}</dd>
          </div>
          <div>
            <dt>Updated</dt>
            <dd id="phone-readiness-updated">{localTime(read.value.updatedAt)}</dd>
          </div>
        </dl>
      )}
      {/* The protocol's names are for someone reading a report, not for pairing. */}
      {read.state === "read" && (
        <details className="phone-readiness-codes">
          <summary>Details</summary>
          <dl className="facts">
            <div>
              <dt>Contract</dt>
              <dd id="phone-readiness-contract">{read.value.contractId}</dd>
            </div>
            <div>
              <dt>Companion route</dt>
              <dd id="phone-readiness-route">{read.value.companionRoute}</dd>
            </div>
          </dl>
        </details>
      )}
    </section>
  );
}
