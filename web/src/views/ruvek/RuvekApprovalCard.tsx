// One staged tool call waiting for the user's decision, drawn by the kind of
// its preview: a file change as its diff, a network request with its host
// warning, a shell command with its folder, anything else as the registered
// tool's own request. Approve and Reject share one guard: after the first
// click neither sends again, and a decision the core took stays taken here
// until the card leaves the snapshot.
import { resolveRuvekToolApproval, type RuvekApprovalPreview, type RuvekRunOutcome, type RuvekToolApproval } from "../../bridge/ruvek";
import { ActionStatus, useAction } from "./action";

function Facts({ rows }: { rows: ReadonlyArray<readonly [string, string]> }) {
  return (
    <dl className="ruvek-approval-facts">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function bytes(n: number): string {
  return n === 1 ? "1 byte" : `${n} bytes`;
}

function seconds(ms: number): string {
  return `${ms / 1000} s`;
}

function yesNo(value: boolean): string {
  return value ? "yes" : "no";
}

function PreviewBody({ preview }: { preview: RuvekApprovalPreview }) {
  switch (preview.kind) {
    case "file_diff":
      return (
        <>
          <Facts
            rows={[
              ["File", preview.path],
              ["Change", preview.operation === "create" ? "create a new file" : "replace the file"],
              ["Size", `${bytes(preview.beforeBytes)} → ${bytes(preview.afterBytes)}`],
              ["Risk", preview.risk],
            ]}
          />
          {preview.beforeTruncated && (
            <p className="ruvek-approval-note">The current file is longer than the preview shows.</p>
          )}
          <pre className="ruvek-approval-diff">{preview.diff}</pre>
        </>
      );
    case "network_consent":
      return (
        <>
          {preview.hostWarning !== null && (
            <p className="ruvek-host-warning" role="alert">
              {preview.hostWarning}
            </p>
          )}
          <Facts
            rows={[
              ["Request", `${preview.method} ${preview.url}`],
              ["Host", preview.host ?? "none"],
              ["Body sent", bytes(preview.bodyBytes)],
              ["Reply read up to", bytes(preview.maxBytes)],
              ["Time limit", seconds(preview.timeoutMs)],
              ["Credentials forwarded", yesNo(preview.credentialForwarding)],
              ["Redirects followed", yesNo(preview.redirects)],
              ["Risk", preview.risk],
            ]}
          />
        </>
      );
    case "shell_command":
      return (
        <>
          <pre className="ruvek-approval-command">{preview.command}</pre>
          <Facts
            rows={[
              ["Folder", preview.cwd],
              ["Time limit", seconds(preview.timeoutMs)],
              ["Environment", preview.environment],
              ["Risk", preview.risk],
            ]}
          />
          <p className="ruvek-approval-note">{preview.message}</p>
        </>
      );
    case "tool_request": {
      const rows: Array<readonly [string, string]> = [["Tool", preview.displayName ?? preview.tool]];
      if (preview.capability !== null) rows.push(["Capability", preview.capability]);
      if (preview.risk !== null) rows.push(["Risk", preview.risk]);
      return (
        <>
          <Facts rows={rows} />
          {preview.message !== null && <p className="ruvek-approval-note">{preview.message}</p>}
        </>
      );
    }
  }
}

const TITLES: Readonly<Record<RuvekApprovalPreview["kind"], string>> = {
  file_diff: "Ruvek wants to write a file",
  network_consent: "Ruvek wants to reach the network",
  shell_command: "Ruvek wants to run a command",
  tool_request: "Ruvek wants to use a tool",
};

export function RuvekApprovalCard({
  approval,
  decided,
  onDecided,
}: {
  approval: RuvekToolApproval;
  /** The decision this window already sent for the approval, if any. */
  decided: "approved" | "rejected" | undefined;
  onDecided: (approvalId: string, decision: "approved" | "rejected", outcome: RuvekRunOutcome) => void;
}) {
  const decision = useAction();
  const locked = decision.busy || decided !== undefined;
  const decide = (approve: boolean) =>
    decision.run(
      () => resolveRuvekToolApproval(approval.approvalId, approve),
      (outcome) => onDecided(approval.approvalId, approve ? "approved" : "rejected", outcome),
      approve ? "Approved: the tool runs now." : "Rejected: the run ends.",
    );
  const preview = approval.preview;
  return (
    <article
      className="ruvek-approval"
      data-approval-id={approval.approvalId}
      data-kind={preview.kind}
      aria-labelledby={`ruvek-approval-${approval.approvalId}-title`}
    >
      <span className="ruvek-approval-needs">Needs your approval</span>
      <h4 id={`ruvek-approval-${approval.approvalId}-title`}>
        {TITLES[preview.kind]}: {approval.toolId}
      </h4>
      <PreviewBody preview={preview} />
      <div className="form-actions">
        <button type="button" className="ruvek-approval-approve primary" disabled={locked} onClick={() => decide(true)}>
          Approve
        </button>
        <button type="button" className="ruvek-approval-reject" disabled={locked} onClick={() => decide(false)}>
          Reject
        </button>
      </div>
      <ActionStatus id={`ruvek-approval-${approval.approvalId}`} progress={decision.progress} />
      {decided !== undefined && decision.progress.state === "idle" && (
        <p className="form-saved" role="status">
          {decided === "approved" ? "Approved: the tool runs now." : "Rejected: the run ends."}
        </p>
      )}
    </article>
  );
}
