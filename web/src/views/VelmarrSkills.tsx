// Velmarr's nine native skills: each can be switched on or off for the
// account, and its doctrine edited. An edit is saved only against the
// doctrine the editor loaded; when the file changed meanwhile the core's
// sentence is shown and the editor keeps the user's text. The list is folded
// to a line that counts the skills switched on.
import { useCallback, useEffect, useState } from "react";
import { errorSentence } from "../bridge/talix";
import { readNativeSkills, setNativeSkillEnabled, updateNativeSkill, type NativeSkill } from "../bridge/velmarrNative";
import { ErrorLine } from "./errorLine";
import { Fold } from "./Fold";

function SkillCard({ skill, onChanged }: { skill: NativeSkill; onChanged: (skill: NativeSkill) => void }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(skill.markdown);
  const [base, setBase] = useState(skill.doctrineHash);
  const [error, setError] = useState<string | null>(null);
  const failed = (reason: unknown) => setError(errorSentence(reason));
  const toggle = (enabled: boolean) => {
    setError(null);
    setNativeSkillEnabled(skill.id, enabled).then(onChanged, failed);
  };
  const open = () => {
    setDraft(skill.markdown);
    setBase(skill.doctrineHash);
    setError(null);
    setEditing(true);
  };
  const save = () => {
    setError(null);
    updateNativeSkill(skill.id, draft, base).then((saved) => {
      setEditing(false);
      onChanged(saved);
    }, failed);
  };
  return (
    <li className="velmarr-skill" data-skill={skill.id} data-enabled={skill.enabled}>
      <h4>{skill.name}</h4>
      <p className="velmarr-skill-trigger">{skill.triggerDescription}</p>
      <label>
        <input type="checkbox" name="enabled" checked={skill.enabled} onChange={(event) => toggle(event.target.checked)} />
        On for this account
      </label>
      {editing ? (
        <form onSubmit={(event) => (event.preventDefault(), save())}>
          <textarea name="doctrine" value={draft} onChange={(event) => setDraft(event.target.value)} />
          <button type="submit">Save doctrine</button>
          <button type="button" onClick={() => setEditing(false)}>
            Cancel
          </button>
        </form>
      ) : (
        <button type="button" onClick={open}>
          Edit doctrine
        </button>
      )}
      {error !== null && <ErrorLine className="velmarr-skill-error" sentence={error} />}
    </li>
  );
}

export function VelmarrSkills() {
  const [skills, setSkills] = useState<NativeSkill[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    readNativeSkills().then(setSkills, (reason: unknown) => setError(errorSentence(reason)));
  }, []);
  useEffect(reload, [reload]);
  const replace = (changed: NativeSkill) =>
    setSkills((current) => (current === null ? current : current.map((s) => (s.id === changed.id ? changed : s))));
  const summary =
    skills !== null
      ? `${skills.filter((s) => s.enabled).length} of ${skills.length} on`
      : error !== null
        ? "Could not be read"
        : "Reading…";
  return (
    <Fold id="velmarr-skills-fold" title="Native skills" summary={summary}>
      <section className="velmarr-skills" aria-label="Native skills">
        <button type="button" onClick={reload}>
          Refresh skills
        </button>
        {error !== null && <ErrorLine className="velmarr-skills-error" sentence={error} />}
        {skills !== null && (
          <ul>
            {skills.map((skill) => (
              <SkillCard key={`${skill.id}/${skill.doctrineHash}`} skill={skill} onChanged={replace} />
            ))}
          </ul>
        )}
      </section>
    </Fold>
  );
}
