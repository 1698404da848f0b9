// Messaging an agent through its configured command, and the simulated tool
// previews of a seat. The core runs the command (here or over SSH, under
// sudo only when asked and only for an SSH machine with a stored password)
// and answers the whole document; the run's output is read from its receipt.
import { useState, type FormEvent } from "react";
import type { AgentProfile, AgentSeat, AppState, Receipt, ToolCapability } from "../bridge/commands";
import { MESSAGE_CONSENT_START, messageRunOutput, runAgentToolPreview, sendAgentMessage } from "../bridge/machines";
import { errorSentence } from "../bridge/talix";
import { useGo } from "./navigation";
import { useWorkspace } from "./WorkspaceStore";

export function AgentMessagePanel({
  agent,
  document,
  onClose,
}: {
  agent: AgentProfile;
  document: AppState;
  onClose: () => void;
}) {
  const { issue } = useWorkspace();
  const go = useGo();
  const [message, setMessage] = useState("");
  const [sudo, setSudo] = useState(false);
  const [sending, setSending] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [sent, setSent] = useState<Receipt | null>(null);
  const machine = document.machines.find((m) => m.id === agent.hostId);
  const sudoOffered = machine !== undefined && machine.sshHost !== null && machine.sshHost.trim() !== "" && machine.sudoAccess;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (sending) return;
    setSending(true);
    setFailure(null);
    const deliver = issue();
    sendAgentMessage(agent.id, message, sudoOffered && sudo).then(
      (next) => {
        setSending(false);
        deliver(next);
        setSent(next.receipts.find((r) => r.action === "Send Agent Message" && r.target === agent.name) ?? null);
      },
      (error: unknown) => {
        setSending(false);
        setFailure(errorSentence(error));
      },
    );
  };
  const output = sent === null ? null : messageRunOutput(sent.proof);

  return (
    <section className="agent-message" aria-labelledby="agent-message-title">
      <h2 id="agent-message-title">{`Message ${agent.name}`}</h2>
      <form className="record-form" onSubmit={submit} noValidate>
        <label htmlFor="agent-message-text">Message</label>
        <textarea id="agent-message-text" value={message} onChange={(e) => setMessage(e.target.value)} />
        {sudoOffered && (
          <label className="check">
            <input id="agent-message-sudo" type="checkbox" checked={sudo} onChange={(e) => setSudo(e.target.checked)} />
            <span>Run with sudo (password from the OS keyring)</span>
          </label>
        )}
        <div className="form-actions">
          <button type="submit" id="agent-message-send" className="primary" disabled={sending}>
            {sending ? "Sending…" : "Send"}
          </button>
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      </form>
      {failure !== null && (
        <div className="agent-message-error" role="alert">
          <p className="agent-message-sentence">{failure}</p>
          {failure.startsWith(MESSAGE_CONSENT_START) && (
            <button type="button" id="agent-message-open-teams" onClick={() => go("teams")}>
              Open Teams
            </button>
          )}
        </div>
      )}
      {sent !== null && output !== null && (
        <div className="agent-message-receipt">
          <p className="agent-message-result">{sent.result}</p>
          <h3>Standard output</h3>
          <pre className="agent-message-stdout">{output.stdout}</pre>
          <h3>Standard error</h3>
          <pre className="agent-message-stderr">{output.stderr}</pre>
        </div>
      )}
    </section>
  );
}

/** "Preview" for each tool the seat may use, and the seat's simulated tool receipts. */
export function SeatToolPreviews({
  seat,
  capabilities,
  receipts,
}: {
  seat: AgentSeat;
  capabilities: readonly ToolCapability[];
  receipts: readonly Receipt[];
}) {
  const { issue } = useWorkspace();
  const [running, setRunning] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const preview = (capabilityId: string) => {
    if (running !== null) return;
    setRunning(capabilityId);
    setFailure(null);
    const deliver = issue();
    runAgentToolPreview(seat.id, capabilityId).then(
      (next) => {
        setRunning(null);
        deliver(next);
      },
      (error: unknown) => {
        setRunning(null);
        setFailure(errorSentence(error));
      },
    );
  };
  const previews = receipts.filter((r) => r.action.startsWith("Preview Tool:") && r.target === seat.name);
  return (
    <div className="seat-previews">
      <ul className="seat-preview-tools">
        {seat.toolPolicy.allowedCapabilityIds.map((id) => {
          const name = capabilities.find((c) => c.id === id)?.name ?? id;
          return (
            <li key={id}>
              <span>{name}</span>{" "}
              <button
                type="button"
                aria-label={`Preview ${name} for ${seat.name}`}
                disabled={running !== null}
                onClick={() => preview(id)}
              >
                {running === id ? "Previewing…" : "Preview"}
              </button>
            </li>
          );
        })}
      </ul>
      {failure !== null && (
        <p className="seat-preview-error" role="alert">
          {failure}
        </p>
      )}
      {previews.length > 0 && (
        <ul className="seat-tool-receipts" aria-label={`Tool receipts of ${seat.name}`}>
          {previews.map((r) => (
            <li key={r.id}>
              <span className="tool-receipt-simulated">Simulated</span> <span>{r.action}</span>{" "}
              <span>{r.result}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
