// The three sampling fields (temperature, top-p, the longest answer), as the
// account's defaults in the settings and as a conversation's own in a small
// panel of its header. An empty field is unset: for the account the
// provider's default applies, for a conversation the account's value. Beside
// each field: its range, the provider's note where the current provider
// does not take the value as set, and the core's refusal of that field.
// Nothing is saved on a refusal and what was typed stays in its field.
import { useState } from "react";
import { updateRuvekConversationGeneration, type RuvekConversationSummary } from "../../bridge/ruvek";
import {
  EMPTY_GENERATION_TEXTS,
  RUVEK_GENERATION_KEYS,
  generationFieldOf,
  generationInput,
  generationTexts,
  type RuvekGeneration,
  type RuvekGenerationKey,
  type RuvekGenerationNotes,
  type RuvekGenerationTexts,
} from "../../bridge/ruvekGeneration";
import { ActionStatus, useAction, type ActionProgress } from "./action";

const LABELS: Readonly<Record<RuvekGenerationKey, string>> = {
  temperature: "Temperature",
  topP: "Top-p",
  maxOutputTokens: "Maximum answer length (tokens)",
};

function range(key: RuvekGenerationKey, ceiling: number | null): string {
  if (key === "temperature") return "0 to 2";
  if (key === "topP") return "0 to 1";
  return ceiling === null ? "1 or more" : `1 to ${ceiling}`;
}

/** What the fields share with the view around them. */
export interface GenerationContext {
  readonly notes: RuvekGenerationNotes;
  readonly ceiling: number | null;
}

/** The failed save's sentence when it is about one of the fields, else null. */
export function refusedField(progress: ActionProgress): RuvekGenerationKey | null {
  return progress.state === "failed" ? generationFieldOf(progress.sentence) : null;
}

export function GenerationFields({
  idPrefix,
  texts,
  onChange,
  context,
  progress,
  empty,
}: {
  /** Each field's id is `${idPrefix}-${key}`; its note, range and error ids follow it. */
  idPrefix: string;
  texts: RuvekGenerationTexts;
  onChange: (key: RuvekGenerationKey, text: string) => void;
  context: GenerationContext;
  /** The last save: a refusal of one field shows under that field. */
  progress: ActionProgress;
  /** What an empty field means, per field. */
  empty: (key: RuvekGenerationKey) => string;
}) {
  const refused = refusedField(progress);
  return (
    <>
      {RUVEK_GENERATION_KEYS.map((key) => {
        const id = `${idPrefix}-${key}`;
        const note = context.notes[key];
        const described = [`${id}-hint`, note === null ? null : `${id}-note`, refused === key ? `${id}-error` : null]
          .filter((v) => v !== null)
          .join(" ");
        return (
          <div className="field ruvek-generation-field" key={key}>
            <label htmlFor={id}>{LABELS[key]}</label>
            <input
              id={id}
              type="text"
              inputMode={key === "maxOutputTokens" ? "numeric" : "decimal"}
              value={texts[key]}
              autoComplete="off"
              spellCheck={false}
              placeholder={empty(key)}
              aria-invalid={refused === key ? true : undefined}
              aria-describedby={described}
              onChange={(e) => onChange(key, e.target.value)}
            />
            <small className="field-hint" id={`${id}-hint`}>
              {range(key, context.ceiling)}; empty: {empty(key)}
            </small>
            {note !== null && (
              <small className="field-hint ruvek-generation-note" id={`${id}-note`}>
                {note}
              </small>
            )}
            {refused === key && progress.state === "failed" && (
              <p className="form-error" id={`${id}-error`} role="alert">
                {progress.sentence}
              </p>
            )}
          </div>
        );
      })}
    </>
  );
}

/** The save line under a form, unless the refusal already shows beside its field. */
export function GenerationActionStatus({ id, progress }: { id: string; progress: ActionProgress }) {
  if (refusedField(progress) !== null) return null;
  return <ActionStatus id={id} progress={progress} />;
}

function shownDefault(value: number | null): string {
  return value === null ? "the provider's default" : `the default (${value})`;
}

/** The conversation's own values, in its header. */
export function ConversationGenerationPanel({
  conversation,
  defaults,
  context,
  onSaved,
  onClose,
}: {
  conversation: RuvekConversationSummary;
  /** The account's values, which an empty field follows. */
  defaults: RuvekGeneration;
  context: GenerationContext;
  onSaved: () => void;
  onClose: () => void;
}) {
  const [texts, setTexts] = useState<RuvekGenerationTexts>(() => generationTexts(conversation));
  const save = useAction();
  const change = (key: RuvekGenerationKey, text: string) => {
    setTexts((now) => ({ ...now, [key]: text }));
    if (refusedField(save.progress) === key) save.reset();
  };
  const saveTexts = (values: RuvekGenerationTexts, note: string) =>
    save.run(
      () => updateRuvekConversationGeneration(conversation.conversationId, generationInput(values)),
      (summary) => {
        setTexts(generationTexts(summary));
        onSaved();
      },
      note,
    );
  return (
    <form
      id="ruvek-generation-panel"
      className="record-form ruvek-generation-panel"
      aria-label="This conversation's answer settings"
      onSubmit={(event) => {
        event.preventDefault();
        saveTexts(texts, "Saved for this conversation.");
      }}
      noValidate
    >
      <p className="field-hint">Values for this conversation only; an empty field follows Ruvek's settings.</p>
      <GenerationFields
        idPrefix="ruvek-generation"
        texts={texts}
        onChange={change}
        context={context}
        progress={save.progress}
        empty={(key) => shownDefault(defaults[key])}
      />
      <div className="form-actions">
        <button type="submit" id="ruvek-generation-save" className="primary" disabled={save.busy}>
          Save
        </button>
        <button
          type="button"
          id="ruvek-generation-clear"
          disabled={save.busy}
          onClick={() => saveTexts(EMPTY_GENERATION_TEXTS, "This conversation follows the defaults.")}
        >
          Use the defaults
        </button>
        <button type="button" id="ruvek-generation-close" onClick={onClose}>
          Close
        </button>
      </div>
      <GenerationActionStatus id="ruvek-generation" progress={save.progress} />
    </form>
  );
}
