import { useState, type FormEvent } from "react";
import { saveProject, type AppState, type ProjectProfile } from "../bridge/commands";
import { FormActions, TextAreaField, TextField, optional } from "./fields";
import { PlansPanel } from "./PlansPanel";
import { WithWorkspace, useFormInView, useRecordEditor, useSave } from "./WorkspaceStore";
import { localTime } from "./words";
import { stateWords } from "./stateWords";

// The core checks these limits and answers its own sentence; the form only
// states them and sends what was typed, so that sentence is what the user sees.
export const PROJECT_NAME_LIMIT = "1–200 characters.";
export const PROJECT_GOAL_LIMIT = "At most 1,000 characters.";
export const PROJECT_STATUS_LIMIT =
  "2–41 lowercase letters, digits, dots, underscores or dashes, starting with a letter. Empty means registered.";
export const PROJECTS_NEED_ACCOUNT_SENTENCE =
  "Projects belong to the signed-in Corvantis account. Nobody is signed in, so saving a project will be refused.";

function where(project: ProjectProfile): string {
  if (project.sourceHost !== null) return `${project.sourceHost}:${project.remotePath ?? project.sourcePath ?? ""}`;
  return project.sourcePath ?? project.remotePath ?? "";
}

function ProjectList({ projects, onEdit }: { projects: readonly ProjectProfile[]; onEdit: (project: ProjectProfile) => void }) {
  if (projects.length === 0) return <p className="projects-none">No projects yet.</p>;
  return (
    <table className="records project-list">
      <thead>
        <tr>
          <th scope="col">Name</th>
          <th scope="col">Kind</th>
          <th scope="col">Status</th>
          <th scope="col">Source</th>
          <th scope="col">Address</th>
          <th scope="col">Revision</th>
          <th scope="col">Updated at</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {projects.map((p) => (
          <tr key={p.id} data-project-id={p.id}>
            <td className="project-name">{p.name}</td>
            <td data-state={p.kind}>{stateWords(p.kind)}</td>
            <td data-state={p.status}>{stateWords(p.status)}</td>
            <td>{where(p)}</td>
            <td>{p.url ?? ""}</td>
            <td>{p.revision}</td>
            <td>{localTime(p.updatedAt)}</td>
            <td className="record-actions">
              <button type="button" aria-label={`Edit ${p.name}`} onClick={() => onEdit(p)}>
                Edit
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ProjectForm({
  project,
  save,
  onCancel,
}: {
  project: ProjectProfile | null;
  save: ReturnType<typeof useSave>;
  onCancel: () => void;
}) {
  const formRef = useFormInView(project !== null);
  const [name, setName] = useState(project?.name ?? "");
  const [kind, setKind] = useState(project?.kind ?? "");
  const [sourcePath, setSourcePath] = useState(project?.sourcePath ?? "");
  const [sourceHost, setSourceHost] = useState(project?.sourceHost ?? "");
  const [remotePath, setRemotePath] = useState(project?.remotePath ?? "");
  const [url, setUrl] = useState(project?.url ?? "");
  const [goalMd, setGoalMd] = useState(project?.goalMd ?? "");
  const [logoRef, setLogoRef] = useState(project?.logoRef ?? "");
  const [status, setStatus] = useState(project?.status ?? "");

  const submit = (event: FormEvent) => {
    event.preventDefault();
    save.run(() =>
      saveProject({
        id: project?.id,
        name,
        kind,
        sourcePath: optional(sourcePath),
        sourceHost: optional(sourceHost),
        remotePath: optional(remotePath),
        url: optional(url),
        goalMd: optional(goalMd),
        logoRef: optional(logoRef),
        status: optional(status),
      }),
    );
  };

  return (
    <form
      ref={formRef}
      id="project-form"
      className="record-form"
      aria-labelledby="project-form-title"
      onSubmit={submit}
      noValidate
    >
      <h2 id="project-form-title">{project === null ? "New project" : `Edit project ${project.name}`}</h2>
      <TextField id="project-name" label="Name" value={name} onChange={setName} hint={PROJECT_NAME_LIMIT} />
      <TextField id="project-kind" label="Kind" value={kind} onChange={setKind} hint="For example web, app or research." />
      <TextField id="project-source-path" label="Source folder" value={sourcePath} onChange={setSourcePath} />
      <TextField id="project-source-host" label="Source SSH host" value={sourceHost} onChange={setSourceHost} />
      <TextField id="project-remote-path" label="Folder on that host" value={remotePath} onChange={setRemotePath} />
      <TextField id="project-url" label="Web address" value={url} onChange={setUrl} />
      <TextAreaField id="project-goal" label="Goal (Markdown)" value={goalMd} onChange={setGoalMd} hint={PROJECT_GOAL_LIMIT} />
      <TextField id="project-logo" label="Logo reference" value={logoRef} onChange={setLogoRef} />
      <TextField id="project-status" label="Status" value={status} onChange={setStatus} hint={PROJECT_STATUS_LIMIT} />
      <FormActions
        id="project"
        noun="project"
        progress={save.progress}
        editingStored={project !== null}
        onCancel={onCancel}
      />
    </form>
  );
}

function Projects({ document }: { document: AppState }) {
  const { editing, formKey, save, startEditing } = useRecordEditor<ProjectProfile>();

  return (
    <div className="projects-area">
      {!document.account.signedIn && <p className="projects-need-account">{PROJECTS_NEED_ACCOUNT_SENTENCE}</p>}
      <ProjectForm
        key={formKey}
        project={editing}
        save={save}
        onCancel={() => startEditing(null)}
      />
      <section aria-labelledby="project-list-title">
        <h2 id="project-list-title">Projects</h2>
        <ProjectList projects={document.projects} onEdit={startEditing} />
      </section>
      {document.account.signedIn && <PlansPanel />}
    </div>
  );
}

/** The projects area: the signed-in account's projects and the form that saves one. */
export function ProjectsArea() {
  return <WithWorkspace>{(document) => <Projects document={document} />}</WithWorkspace>;
}
