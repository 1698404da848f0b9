// The composer of a Velmarr thread: the message, whether it waits in the
// queue or steers the running turn, Send (each submission under a request
// identifier made here, answered with what became of it) and Stop. A send
// that failed keeps its identifier while the submission stays the same, so
// sending it again cannot run it twice: a submission the core took already
// answers "duplicate". A refusal is shown as the core's sentence; the
// refusal that waits for this computer's acknowledgement offers the way to
// Teams, and the message typed stays for the way back. Stop is there while
// the thread runs a turn or rests on background jobs.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { errorSentence } from "../bridge/talix";
import { interruptThread, submitTurn, type VelmarrAttachment } from "../bridge/velmarr";
import { ErrorLine } from "./errorLine";
import { useGo } from "./navigation";
import { rememberVelmarrDraft, rememberVelmarrThreadWaitingForTeams, velmarrDraft } from "./velmarrPlace";

// The start of the sentence the core refuses with until the owner has
// acknowledged this computer in Teams.
const CONSENT_REFUSAL_START = "Velmarr would start a coding CLI on this computer";

// What became of a send, or of Stop, in words; the core's own word is kept
// on the line as its data-result.
const RESULT_SENTENCES: Readonly<Record<string, string>> = {
  started: "Sent: the turn started.",
  queued: "Sent: it waits in the queue until the running turn ends.",
  steered: "Sent: the running turn was stopped and this one started.",
  duplicate: "Already sent: this message was taken before and runs once.",
  stopped: "Stopped the running turn.",
};

export function submissionSentence(word: string): string {
  return RESULT_SENTENCES[word] ?? word;
}

export function VelmarrComposer({
  sessionId,
  attachments,
  running,
  updatedAt,
  onSent,
}: {
  sessionId: string;
  attachments: readonly VelmarrAttachment[];
  running: boolean;
  /** When the thread last changed, as its listing says. */
  updatedAt: number;
  onSent: () => void;
}) {
  const go = useGo();
  const [message, setShownMessage] = useState(() => velmarrDraft(sessionId));
  const setMessage = (value: string) => {
    rememberVelmarrDraft(sessionId, value);
    setShownMessage(value);
  };
  const [disposition, setDisposition] = useState<"queue" | "steer">("queue");
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // What a send started is over once the thread stops running: its line
  // would otherwise stand beside the turn's end (a failure included). A
  // quick turn can start and end between two readings of the thread, so
  // the listing never shows it running: a thread at rest that changed after
  // the send began has ended what the send started too.
  const wasRunning = useRef(running);
  const changedBeforeSend = useRef<number | null>(null);
  const lastUpdatedAt = useRef(updatedAt);
  lastUpdatedAt.current = updatedAt;
  useEffect(() => {
    const endedSinceSend = changedBeforeSend.current !== null && updatedAt > changedBeforeSend.current;
    if (!running && (wasRunning.current || endedSinceSend)) {
      setResult(null);
      changedBeforeSend.current = null;
    }
    wasRunning.current = running;
  }, [running, updatedAt]);
  // The submission whose send failed, and the identifier it went under.
  const unsettled = useRef<{ key: string; requestId: string } | null>(null);

  const send = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    setResult(null);
    changedBeforeSend.current = lastUpdatedAt.current;
    const key = JSON.stringify([sessionId, message, disposition, attachments.map((a) => a.id)]);
    const requestId = unsettled.current?.key === key ? unsettled.current.requestId : crypto.randomUUID();
    unsettled.current = { key, requestId };
    try {
      const answer = await submitTurn(sessionId, message, attachments, disposition, requestId);
      unsettled.current = null;
      setResult(answer.status);
      setMessage("");
      onSent();
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };
  const stop = async () => {
    setError(null);
    try {
      await interruptThread(sessionId);
      setResult("stopped");
      onSent();
    } catch (e) {
      setError(errorSentence(e));
    }
  };

  return (
    <form id="velmarr-send-form" onSubmit={(e) => void send(e)} aria-busy={busy}>
      <div className="field">
        <label htmlFor="velmarr-message">Message</label>
        <textarea id="velmarr-message" rows={2} value={message} onChange={(e) => setMessage(e.target.value)} />
      </div>
      <div className="velmarr-send-row">
        <fieldset>
          <legend>While a turn runs</legend>
          <label className="field field-check">
            <input type="radio" name="velmarr-disposition" id="velmarr-disposition-queue"
              checked={disposition === "queue"} onChange={() => setDisposition("queue")} /> Queue after it
          </label>
          <label className="field field-check">
            <input type="radio" name="velmarr-disposition" id="velmarr-disposition-steer"
              checked={disposition === "steer"} onChange={() => setDisposition("steer")} /> Steer: stop it and run this
          </label>
        </fieldset>
        <button type="submit" id="velmarr-send" className="primary" disabled={busy}>
          Send
        </button>{" "}
        <button type="button" id="velmarr-stop" disabled={!running} onClick={() => void stop()}>
          Stop
        </button>
      </div>
      {result !== null && (
        <p id="velmarr-send-result" data-result={result}>
          {submissionSentence(result)}
        </p>
      )}
      {error !== null && <ErrorLine id="velmarr-send-error" className="form-error" sentence={error} />}
      {error !== null && error.startsWith(CONSENT_REFUSAL_START) && (
        <button
          type="button"
          id="velmarr-open-teams"
          onClick={() => {
            rememberVelmarrThreadWaitingForTeams(sessionId);
            go("teams");
          }}
        >
          Open Teams
        </button>
      )}
    </form>
  );
}
