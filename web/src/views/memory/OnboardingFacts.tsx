// The onboarding answers: what the user says about themselves and their
// business, saved as profile facts of the signed-in account. The form opens
// with the answers memory already holds; after a save it shows the facts the
// core answered with, and names the answers the core cut to its limit.
import { useEffect, useState, type FormEvent } from "react";
import { readIdentityDocuments, type UserDocument, type UserProfileFact } from "../../bridge/memory";
import {
  ONBOARDING_ANSWER_MAX_CHARS,
  ONBOARDING_SECTIONS,
  saveOnboardingProfileFacts,
  type OnboardingProfileFactInput,
} from "../../bridge/memoryViews";
import { SaveStatus, TextAreaField, TextField } from "../fields";
import { useGuardedRun } from "../MemoryLedger";

export const ONBOARDING_DEFAULT_SOURCE = "onboarding interview";
const ONBOARDING_PREFIX = "onboarding_";

type Answers = Readonly<Record<string, string>>;

function answersFrom(document: UserDocument): Answers {
  const answers: Record<string, string> = {};
  for (const section of ONBOARDING_SECTIONS) {
    answers[section.key] = document.facts.find((f) => f.key === section.key)?.value ?? "";
  }
  return answers;
}

function onboardingFacts(document: UserDocument): UserProfileFact[] {
  return document.facts.filter((f) => f.key.startsWith(ONBOARDING_PREFIX));
}

const FILE_LABELS = [...new Set(ONBOARDING_SECTIONS.map((s) => s.fileLabel))];

export function OnboardingFacts() {
  const [answers, setAnswers] = useState<Answers>(() => Object.fromEntries(ONBOARDING_SECTIONS.map((s) => [s.key, ""])));
  const [source, setSource] = useState(ONBOARDING_DEFAULT_SOURCE);
  const [document, setDocument] = useState<UserDocument | null>(null);
  const [truncated, setTruncated] = useState<readonly string[]>([]);
  const load = useGuardedRun();
  const save = useGuardedRun();

  useEffect(() => {
    load.run(readIdentityDocuments, (documents) => {
      setDocument(documents.user);
      setAnswers(answersFrom(documents.user));
    }, true);
  }, [load.run]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    // Only answers that differ from the facts memory holds: the core writes a
    // new revision for every answer it is sent, changed or not. An emptied
    // answer is sent too; the core skips it and keeps the earlier fact.
    const held = document === null ? {} : answersFrom(document);
    const facts: OnboardingProfileFactInput[] = ONBOARDING_SECTIONS.filter(
      (s) => (answers[s.key] ?? "") !== (held[s.key] ?? ""),
    ).map((s) => ({ key: s.key, value: answers[s.key] ?? "", source }));
    save.run(() => saveOnboardingProfileFacts(facts), (result) => {
      setDocument(result.document);
      // The fields show what memory now holds: a cut answer as cut, an emptied one as kept.
      setAnswers(answersFrom(result.document));
      setTruncated(result.truncatedKeys);
    });
  };

  const labelOf = (key: string) => ONBOARDING_SECTIONS.find((s) => s.key === key)?.label ?? key;
  const shown = document === null ? [] : onboardingFacts(document);

  return (
    <section aria-labelledby="onboarding-title" className="onboarding-facts">
      <h2 id="onboarding-title">Onboarding answers</h2>
      <SaveStatus id="onboarding-load" progress={load.progress} />
      <form id="onboarding-form" className="record-form" aria-labelledby="onboarding-title" onSubmit={submit} noValidate>
        {FILE_LABELS.map((fileLabel) => (
          <fieldset key={fileLabel} className="onboarding-file">
            <legend>{fileLabel}</legend>
            {ONBOARDING_SECTIONS.filter((s) => s.fileLabel === fileLabel).map((s) => (
              <TextAreaField
                key={s.key}
                id={`onboarding-${s.key.slice(ONBOARDING_PREFIX.length)}`}
                label={s.label}
                value={answers[s.key] ?? ""}
                onChange={(value) => setAnswers((current) => ({ ...current, [s.key]: value }))}
                rows={3}
                disabled={load.busy}
              />
            ))}
          </fieldset>
        ))}
        <TextField
          id="onboarding-source"
          label="Source"
          value={source}
          onChange={setSource}
          hint="Where these answers came from; kept with each fact."
        />
        <p className="field-hint">
          Each answer is kept to {ONBOARDING_ANSWER_MAX_CHARS.toLocaleString("en-US")} characters; an emptied answer keeps its
          earlier fact. Saving an answer about you or your business replaces the facts taken from that vault note.
        </p>
        <div className="form-actions">
          <button type="submit" id="onboarding-save" className="primary" disabled={save.busy || load.busy}>
            Save answers
          </button>
        </div>
        <SaveStatus id="onboarding" progress={save.progress} saved="Answers saved." />
        {truncated.length > 0 && (
          <p id="onboarding-truncated" className="form-warning" role="note">
            Cut to {ONBOARDING_ANSWER_MAX_CHARS.toLocaleString("en-US")} characters: {truncated.map(labelOf).join(", ")}.
          </p>
        )}
      </form>
      {document !== null &&
        (shown.length === 0 ? (
          <p className="onboarding-none">No onboarding facts yet.</p>
        ) : (
          <table className="records onboarding-fact-list">
            <thead>
              <tr>
                <th scope="col">Key</th>
                <th scope="col">Value</th>
                <th scope="col">Revision</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((f) => (
                <tr key={f.key} data-fact-key={f.key}>
                  <td className="fact-key">{f.key}</td>
                  <td className="fact-value">{f.value}</td>
                  <td className="fact-revision">{f.revision}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ))}
    </section>
  );
}
