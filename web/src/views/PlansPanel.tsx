import { useCallback, useEffect, useState, type FormEvent } from "react";
import { deletePlan, listPlans, markPlanPickedUp, PLAN_STATUSES, savePlan, type Plan } from "../bridge/plans";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { SelectField, TextAreaField, TextField } from "./fields";
import { localTime } from "./words";

export const PLAN_TITLE_LIMIT = "1–120 characters.";
export const NO_PLANS_SENTENCE = "No saved plans yet. Save a Velmarr reply as a plan to see it here.";
export const NO_READY_PLANS_SENTENCE = "No plans are ready to pick up.";

const STATUS_WORDS: Readonly<Record<string, string>> = {
  draft: "Draft",
  ready: "Ready",
  picked_up: "Picked up",
  executed: "Executed",
};

export function planStatusWords(status: string): string {
  return STATUS_WORDS[status] ?? status;
}

/** When a plan was last saved, in the reader's own time. */
export function savedAtWords(milliseconds: number): string {
  return localTime(milliseconds);
}

function usePlans() {
  const [plans, setPlans] = useState<Plan[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setPlans(await listPlans());
      setError(null);
    } catch (e) {
      setError(errorSentence(e));
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { plans, error, reload };
}

function PlanEditor({ plan, onSaved, onCancel }: { plan: Plan; onSaved: () => void; onCancel: () => void }) {
  const [title, setTitle] = useState(plan.title);
  const [body, setBody] = useState(plan.body);
  const [status, setStatus] = useState(plan.status);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await savePlan({ ...plan, title, body, status });
      onSaved();
    } catch (e) {
      setError(errorSentence(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form id="plan-form" className="record-form" aria-labelledby="plan-form-title" onSubmit={(e) => void submit(e)} noValidate>
      <h3 id="plan-form-title">Edit plan {plan.title}</h3>
      <TextField id="plan-title" label="Title" value={title} onChange={setTitle} hint={PLAN_TITLE_LIMIT} />
      <TextAreaField id="plan-body" label="Plan" value={body} onChange={setBody} />
      <SelectField
        id="plan-status"
        label="Status"
        value={status}
        onChange={setStatus}
        choices={PLAN_STATUSES.map((s) => ({ value: s, label: planStatusWords(s) }))}
      />
      <p className="form-actions">
        <button type="submit" id="plan-save" disabled={busy}>
          Save plan
        </button>{" "}
        <button type="button" id="plan-cancel" onClick={onCancel}>
          Cancel
        </button>
      </p>
      {error !== null && <ErrorLine id="plan-error" className="form-error" sentence={error} />}
    </form>
  );
}

/** The Projects area's saved plans: newest first, each with its editor and Delete. */
export function PlansPanel() {
  const { plans, error, reload } = usePlans();
  const [editing, setEditing] = useState<Plan | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const remove = async (plan: Plan) => {
    setActionError(null);
    try {
      await deletePlan(plan.id);
      if (editing?.id === plan.id) setEditing(null);
      await reload();
    } catch (e) {
      setActionError(errorSentence(e));
    }
  };
  return (
    <section id="plans-panel" aria-labelledby="plans-title">
      <h2 id="plans-title">Plans</h2>
      {error !== null && <ErrorLine id="plans-error" className="form-error" sentence={error} />}
      {plans !== null && plans.length === 0 && <p id="plans-none">{NO_PLANS_SENTENCE}</p>}
      {plans !== null && plans.length > 0 && (
        <ul className="plan-list">
          {plans.map((plan) => (
            <li key={plan.id} className="plan" data-plan-id={plan.id} data-status={plan.status}>
              <span className="plan-title">{plan.title}</span>{" "}
              <span className="plan-status">{planStatusWords(plan.status)}</span>{" "}
              <span className="plan-saved">Last saved {savedAtWords(plan.updatedAt)}</span>
              {plan.pickedUpBy !== null && <span className="plan-picked-up"> · picked up by {plan.pickedUpBy}</span>}{" "}
              <button type="button" className="plan-edit" aria-label={`Edit ${plan.title}`} onClick={() => setEditing(plan)}>
                Edit
              </button>{" "}
              <button type="button" className="plan-delete" aria-label={`Delete ${plan.title}`} onClick={() => void remove(plan)}>
                Delete
              </button>
            </li>
          ))}
        </ul>
      )}
      {actionError !== null && <ErrorLine id="plans-action-error" className="form-error" sentence={actionError} />}
      {editing !== null && (
        <PlanEditor
          key={editing.id}
          plan={editing}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void reload();
          }}
        />
      )}
    </section>
  );
}

/** A Coding session's ready plans, each of which it can pick up. */
export function ReadyPlans({ sessionId }: { sessionId: string }) {
  const { plans, error, reload } = usePlans();
  const [picked, setPicked] = useState<Plan | null>(null);
  const [pickError, setPickError] = useState<string | null>(null);
  const pickUp = async (plan: Plan) => {
    setPickError(null);
    try {
      setPicked(await markPlanPickedUp(plan.id, sessionId));
    } catch (e) {
      setPickError(errorSentence(e));
    }
    await reload();
  };
  const ready = (plans ?? []).filter((p) => p.status === "ready");
  return (
    <section id="ready-plans" aria-labelledby="ready-plans-title">
      <h2 id="ready-plans-title">Ready plans</h2>
      {error !== null && <ErrorLine id="ready-plans-error" className="form-error" sentence={error} />}
      {plans !== null && ready.length === 0 && <p id="ready-plans-none">{NO_READY_PLANS_SENTENCE}</p>}
      {ready.length > 0 && (
        <ul className="plan-list">
          {ready.map((plan) => (
            <li key={plan.id} className="ready-plan" data-plan-id={plan.id}>
              <span className="plan-title">{plan.title}</span>{" "}
              <button type="button" className="plan-pick-up" aria-label={`Pick up ${plan.title}`} onClick={() => void pickUp(plan)}>
                Pick up
              </button>
            </li>
          ))}
        </ul>
      )}
      {picked !== null && (
        <div id="picked-plan" data-plan-id={picked.id}>
          <h3 className="plan-title">{picked.title}</h3>
          <pre className="plan-body">{picked.body}</pre>
        </div>
      )}
      {pickError !== null && <ErrorLine id="pick-up-error" className="form-error" sentence={pickError} />}
    </section>
  );
}
