// A thread's work orders: the form that submits one, Vantra (the thread's
// model works with a model of the other runtime family) or Delegate (the
// native Delegate skill fans the work out), closed while delegation is
// switched off; and the list of orders with their status, summary and
// times. Everything the core sends is shown as text.
import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import type { VelmarrAttachment } from "../bridge/velmarr";
import { listWorkOrders, readStatus, submitWorkOrder, type VelmarrWorkOrder } from "../bridge/velmarrCore";
import { ErrorLine } from "./errorLine";
import { Fold } from "./Fold";
import { localTime } from "./words";

/** "Vantra" for the paired mode, whichever name it was stored under. */
export function workOrderModeLabel(mode: string): string {
  if (mode === "vantra" || mode === "emerge" || mode === "tandem") return "Vantra";
  if (mode === "delegate") return "Delegate";
  return mode;
}

const when = (ms: number | null): string => localTime(ms);

export function VelmarrWorkOrders({
  sessionId,
  attachments,
  version,
  onSubmitted,
}: {
  sessionId: string;
  attachments: readonly VelmarrAttachment[];
  version: number;
  onSubmitted: () => void;
}) {
  const [orders, setOrders] = useState<VelmarrWorkOrder[] | null>(null);
  const [delegateOn, setDelegateOn] = useState<boolean | null>(null);
  const [mode, setMode] = useState<"vantra" | "delegate">("vantra");
  const [instruction, setInstruction] = useState("");
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setOrders(await listWorkOrders(sessionId));
      setDelegateOn((await readStatus(sessionId)).delegate.enabled);
    } catch (e) {
      setError(errorSentence(e));
    }
  }, [sessionId]);
  useEffect(() => {
    void reload();
  }, [reload, version]);
  const submit = async () => {
    setError(null);
    setResult(null);
    try {
      const answer = await submitWorkOrder(sessionId, mode, instruction, attachments, crypto.randomUUID());
      setResult(answer.status);
      setInstruction("");
      onSubmitted();
      await reload();
    } catch (e) {
      setError(errorSentence(e));
    }
  };
  const closed = delegateOn !== true;
  const summary =
    orders === null
      ? error !== null
        ? "Could not be read"
        : "Reading…"
      : `${orders.length === 0 ? "None yet" : `${orders.length} ${orders.length === 1 ? "work order" : "work orders"}`}` +
        (delegateOn === false ? " · delegation is off" : "");
  return (
    <Fold id="velmarr-work-orders-fold" title="Work orders" titleId="velmarr-work-orders-title" level={3} summary={summary}>
      <section aria-labelledby="velmarr-work-orders-title" aria-busy={orders === null && error === null}>
        <form
          id="velmarr-work-order-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <fieldset disabled={closed}>
            <legend>Kind of work order</legend>
            <label className="field field-check">
              <input type="radio" name="velmarr-work-order-mode" id="velmarr-work-order-vantra"
                checked={mode === "vantra"} onChange={() => setMode("vantra")} /> Vantra
            </label>
            <label className="field field-check">
              <input type="radio" name="velmarr-work-order-mode" id="velmarr-work-order-delegate"
                checked={mode === "delegate"} onChange={() => setMode("delegate")} /> Delegate
            </label>
            <div className="field">
              <label htmlFor="velmarr-work-order-instruction">Instruction</label>
              <textarea id="velmarr-work-order-instruction" value={instruction}
                onChange={(e) => setInstruction(e.target.value)} />
            </div>
            <button type="submit" id="velmarr-work-order-submit">
              Submit work order
            </button>
          </fieldset>
          {delegateOn === false && (
            <p id="velmarr-work-order-closed">Switch on delegation to submit work orders.</p>
          )}
        </form>
        {result !== null && <p id="velmarr-work-order-result">{result}</p>}
        {orders !== null && orders.length === 0 && <p id="velmarr-work-orders-empty">No work orders.</p>}
        <ul id="velmarr-work-orders">
          {(orders ?? []).map((o) => (
            <li key={o.id} className="velmarr-work-order-row" data-status={o.status}>
              <span className="velmarr-work-order-mode">{workOrderModeLabel(o.mode)}</span>{" "}
              <span className="velmarr-work-order-status">{o.status}</span>{" "}
              <span className="velmarr-work-order-instruction">{o.instruction}</span>
              {o.summary !== null && <span className="velmarr-work-order-summary"> — {o.summary}</span>}
              <span className="velmarr-work-order-times">
                {" "}
                created {when(o.createdAt)} · updated {when(o.updatedAt)}
                {o.completedAt !== null && ` · completed ${when(o.completedAt)}`}
              </span>
            </li>
          ))}
        </ul>
        {error !== null && <ErrorLine className="form-error" sentence={error} />}
      </section>
    </Fold>
  );
}
