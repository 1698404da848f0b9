// Labelled form fields and the save status line shared by the workspace forms.
// Every field has a fixed id so that its label, hint and outside tests can
// find it; each form is shown once per area.
import type { KeyboardEvent, ReactNode } from "react";
import { ErrorLine } from "./errorLine";
import type { SaveProgress } from "./WorkspaceStore";

interface FieldProps {
  readonly id: string;
  readonly label: string;
  readonly value: string;
  readonly onChange: (value: string) => void;
  readonly hint?: ReactNode;
  readonly disabled?: boolean;
}

function Hint({ id, hint }: { id: string; hint: ReactNode }) {
  return (
    <small className="field-hint" id={`${id}-hint`}>
      {hint}
    </small>
  );
}

export function TextField({
  id,
  label,
  value,
  onChange,
  hint,
  disabled,
  type = "text",
  autoComplete = "off",
  list,
}: FieldProps & { type?: "text" | "password" | "url"; autoComplete?: string; list?: string }) {
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        disabled={disabled}
        autoComplete={autoComplete}
        spellCheck={false}
        list={list}
        aria-describedby={hint === undefined ? undefined : `${id}-hint`}
        onChange={(e) => onChange(e.target.value)}
      />
      {hint !== undefined && <Hint id={id} hint={hint} />}
    </div>
  );
}

export function TextAreaField({
  id,
  label,
  value,
  onChange,
  hint,
  disabled,
  rows = 4,
  onKeyDown,
}: FieldProps & { rows?: number; onKeyDown?: (event: KeyboardEvent<HTMLTextAreaElement>) => void }) {
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <textarea
        id={id}
        value={value}
        rows={rows}
        disabled={disabled}
        spellCheck={false}
        aria-describedby={hint === undefined ? undefined : `${id}-hint`}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {hint !== undefined && <Hint id={id} hint={hint} />}
    </div>
  );
}

export interface Choice {
  readonly value: string;
  readonly label: string;
}

/** A select whose current value is always among the choices, even one the form does not know. */
export function SelectField({ id, label, value, onChange, hint, disabled, choices }: FieldProps & { choices: readonly Choice[] }) {
  const all = choices.some((c) => c.value === value) ? choices : [...choices, { value, label: value }];
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        value={value}
        disabled={disabled}
        aria-describedby={hint === undefined ? undefined : `${id}-hint`}
        onChange={(e) => onChange(e.target.value)}
      >
        {all.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
      {hint !== undefined && <Hint id={id} hint={hint} />}
    </div>
  );
}

/** The line under a form: the core's refusal verbatim, or that the save went through. */
export function SaveStatus({ id, progress, saved = "Saved." }: { id: string; progress: SaveProgress; saved?: string }) {
  if (progress.state === "failed") return <ErrorLine className="form-error" id={`${id}-error`} sentence={progress.sentence} reveal />;
  if (progress.state === "saving") {
    return (
      <p className="form-progress" aria-busy="true">
        Saving…
      </p>
    );
  }
  if (progress.state === "saved") {
    return (
      <p className="form-saved" id={`${id}-saved`} role="status">
        {saved}
      </p>
    );
  }
  return null;
}

/**
 * A record form's buttons and status line: save, and while a stored record is
 * open, a way back to a new one.
 */
export function FormActions({
  id,
  noun,
  progress,
  editingStored,
  onCancel,
}: {
  id: string;
  noun: string;
  progress: SaveProgress;
  editingStored: boolean;
  onCancel: () => void;
}) {
  const Noun = noun.charAt(0).toUpperCase() + noun.slice(1);
  return (
    <>
      <div className="form-actions">
        <button type="submit" id={`${id}-save`} className="primary" disabled={progress.state === "saving"}>
          Save {noun}
        </button>
        {editingStored && (
          <button type="button" onClick={onCancel}>
            New {noun} instead
          </button>
        )}
      </div>
      <SaveStatus id={id} progress={progress} saved={`${Noun} saved.`} />
    </>
  );
}

/**
 * What a record form still needs before it can be saved: the labels of its
 * required fields that are blank, as one sentence ("A machine needs a
 * name."), or null when nothing is missing. The core stores blank
 * texts as they come, so the form asks first.
 */
export function missingFields(noun: string, required: ReadonlyArray<readonly [string, string]>): string | null {
  const blank = required.filter(([, value]) => value.trim() === "").map(([label]) => label);
  if (blank.length === 0) return null;
  const list = blank.length === 1 ? blank[0] : `${blank.slice(0, -1).join(", ")} and ${blank[blank.length - 1]}`;
  const article = /^[aeiou]/i.test(noun) ? "An" : "A";
  return `${article} ${noun} needs ${list}.`;
}

/** The line a form shows while it still needs something. */
export function NeedsLine({ id, sentence }: { id: string; sentence: string | null }) {
  if (sentence === null) return null;
  return (
    <p className="form-error form-needs" id={`${id}-needs`} role="alert">
      {sentence}
    </p>
  );
}

/** A text for an optional field: absent when blank, so the core keeps it empty. */
export function optional(value: string): string | undefined {
  return value.trim() === "" ? undefined : value;
}
