// Ruvek's skills: the list, a form to write or change one, delete, and the
// export text and its import. The export is shown as text to copy; an import
// takes such a text pasted or read from a file.
import { useState, type FormEvent } from "react";
import {
  deleteRuvekSkill,
  exportRuvekSkills,
  importRuvekSkills,
  saveRuvekSkill,
  type RuvekSkill,
} from "../../bridge/ruvek";
import { TextAreaField, TextField } from "../fields";
import type { RuvekSectionProps } from "../RuvekArea";
import { ActionStatus, useAction } from "./action";

/** Tool ids as typed: one per line or separated by commas, blanks dropped. */
export function toolIdsFromText(text: string): string[] {
  return text
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

function SkillForm({ editing, onSaved, onCancel }: { editing: RuvekSkill | null; onSaved: () => void; onCancel: () => void }) {
  const [name, setName] = useState(editing?.name ?? "");
  const [trigger, setTrigger] = useState(editing?.triggerDescription ?? "");
  const [markdown, setMarkdown] = useState(editing?.markdown ?? "");
  const [allowlist, setAllowlist] = useState(editing?.toolAllowlist.join("\n") ?? "");
  const [enabled, setEnabled] = useState(editing?.enabled ?? true);
  const save = useAction();

  const submit = (event: FormEvent) => {
    event.preventDefault();
    save.run(
      () =>
        saveRuvekSkill({
          skillId: editing?.skillId,
          name,
          triggerDescription: trigger,
          markdown,
          toolAllowlist: toolIdsFromText(allowlist),
          enabled,
        }),
      onSaved,
    );
  };

  return (
    <form id="ruvek-skill-form" className="record-form" aria-labelledby="ruvek-skill-form-title" onSubmit={submit} noValidate>
      <h3 id="ruvek-skill-form-title">{editing ? `Change skill ${editing.name}` : "New skill"}</h3>
      <TextField id="ruvek-skill-name" label="Name" value={name} onChange={setName} />
      <TextAreaField id="ruvek-skill-trigger" label="When to use it" value={trigger} onChange={setTrigger} rows={2} />
      <TextAreaField id="ruvek-skill-markdown" label="Guidance (Markdown)" value={markdown} onChange={setMarkdown} rows={8} />
      <TextAreaField
        id="ruvek-skill-allowlist"
        label="Tools it may use"
        value={allowlist}
        onChange={setAllowlist}
        rows={3}
        hint="Tool ids, one per line."
      />
      <div className="field field-check">
        <input id="ruvek-skill-enabled" type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
        <label htmlFor="ruvek-skill-enabled">Enabled</label>
      </div>
      <div className="form-actions">
        <button type="submit" id="ruvek-skill-save" className="primary" disabled={save.busy}>
          Save skill
        </button>
        {editing && (
          <button type="button" onClick={onCancel}>
            New skill instead
          </button>
        )}
      </div>
      <ActionStatus id="ruvek-skill" progress={save.progress} />
    </form>
  );
}

function SkillRow({ skill, onEdit, onDeleted }: { skill: RuvekSkill; onEdit: () => void; onDeleted: () => void }) {
  const remove = useAction();
  return (
    <tr data-skill-id={skill.skillId}>
      <td>{skill.name}</td>
      <td>{skill.triggerDescription}</td>
      <td>{skill.toolAllowlist.join(", ")}</td>
      <td>{skill.enabled ? "Enabled" : "Disabled"}</td>
      <td>
        <button type="button" className="ruvek-skill-edit" onClick={onEdit}>
          Change
        </button>
        <button type="button" className="ruvek-skill-delete" disabled={remove.busy} onClick={() => remove.run(() => deleteRuvekSkill(skill.skillId), onDeleted)}>
          Delete
        </button>
        <ActionStatus id={`ruvek-skill-${skill.skillId}`} progress={remove.progress} />
      </td>
    </tr>
  );
}

function ImportExport({ onImported }: { onImported: () => void }) {
  const [exported, setExported] = useState<string | null>(null);
  const [payload, setPayload] = useState("");
  const exporter = useAction();
  const importer = useAction();

  return (
    <section aria-labelledby="ruvek-skill-transfer-title">
      <h3 id="ruvek-skill-transfer-title">Export and import</h3>
      <button type="button" id="ruvek-skills-export" disabled={exporter.busy} onClick={() => exporter.run(exportRuvekSkills, setExported, "Skills exported.")}>
        Export skills
      </button>
      <ActionStatus id="ruvek-skills-export" progress={exporter.progress} />
      {exported !== null && (
        <div className="field">
          <label htmlFor="ruvek-skills-exported">Exported skills (copy this text)</label>
          <textarea id="ruvek-skills-exported" readOnly rows={8} value={exported} spellCheck={false} />
        </div>
      )}
      <TextAreaField id="ruvek-skills-import-text" label="Skills to import" value={payload} onChange={setPayload} rows={6} hint="Paste an export, or read one from a file." />
      <div className="field">
        <label htmlFor="ruvek-skills-import-file">Export file</label>
        <input
          id="ruvek-skills-import-file"
          type="file"
          accept="application/json,.json"
          onChange={(e) => {
            const file = e.target.files?.[0];
            if (file) void file.text().then(setPayload);
          }}
        />
      </div>
      <button
        type="button"
        id="ruvek-skills-import"
        disabled={importer.busy}
        onClick={() =>
          importer.run(
            () => importRuvekSkills(payload),
            (skills) => {
              setPayload("");
              onImported();
              return skills;
            },
            "Skills imported.",
          )
        }
      >
        Import skills
      </button>
      <ActionStatus id="ruvek-skills-import" progress={importer.progress} />
    </section>
  );
}

export function RuvekSkills({ snapshot, reload }: RuvekSectionProps) {
  const [editing, setEditing] = useState<RuvekSkill | null>(null);
  const [generation, setGeneration] = useState(0);
  const restart = (skill: RuvekSkill | null) => {
    setEditing(skill);
    setGeneration((n) => n + 1);
  };
  return (
    <section aria-labelledby="ruvek-skills-title">
      <h2 id="ruvek-skills-title">Skills</h2>
      {snapshot.skills.length === 0 ? (
        <p className="ruvek-empty">No skills yet.</p>
      ) : (
        <table className="records ruvek-skills">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">When to use it</th>
              <th scope="col">Tools</th>
              <th scope="col">State</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {snapshot.skills.map((s) => (
              <SkillRow key={s.skillId} skill={s} onEdit={() => restart(s)} onDeleted={reload} />
            ))}
          </tbody>
        </table>
      )}
      <SkillForm
        key={generation}
        editing={editing}
        onSaved={() => {
          restart(null);
          reload();
        }}
        onCancel={() => restart(null)}
      />
      <ImportExport onImported={reload} />
    </section>
  );
}
