import { useState, type FormEvent } from "react";
import { saveMachine, type AppState, type ConnectionMode, type Machine, type Receipt } from "../bridge/commands";
import { runStatusCheck } from "../bridge/machines";
import { errorSentence } from "../bridge/talix";
import { FormActions, NeedsLine, SelectField, TextField, missingFields, optional, type Choice } from "./fields";
import { NetworkScanPanel, type MachineDraft } from "./NetworkScanPanel";
import { DashboardsPanel } from "./DashboardsPanel";
import { ThisComputerPanel } from "./ThisComputerPanel";
import { WithWorkspace, useFormInView, useRecordEditor, useSave, useWorkspace } from "./WorkspaceStore";
import { stateWords } from "./stateWords";

const CONNECTION_CHOICES: readonly Choice[] = [
  { value: "ssh", label: "SSH" },
  { value: "local", label: "Local (this computer)" },
];

/** Tags as typed: separated by commas, blanks dropped. */
export function tagsFromText(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

/** The newest status check receipt of the machine (receipts come newest first). */
function latestCheck(receipts: readonly Receipt[], machine: Machine): Receipt | undefined {
  return receipts.find((r) => r.action === "Machine Status Check" && r.target === machine.name);
}

function StatusCheck({ machine, receipts }: { machine: Machine; receipts: readonly Receipt[] }) {
  const { issue } = useWorkspace();
  const [checking, setChecking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const check = () => {
    if (checking) return;
    setChecking(true);
    setFailure(null);
    const deliver = issue();
    runStatusCheck(machine.id).then(
      (document) => {
        setChecking(false);
        deliver(document);
      },
      (error: unknown) => {
        setChecking(false);
        setFailure(errorSentence(error));
      },
    );
  };
  const last = latestCheck(receipts, machine);
  return (
    <div className="machine-check">
      <button type="button" aria-label={`Check status of ${machine.name}`} onClick={check} disabled={checking}>
        {checking ? "Checking…" : "Check status"}
      </button>
      {failure !== null && (
        <p className="machine-check-error" role="alert">
          {failure}
        </p>
      )}
      {last !== undefined && (
        <details className="machine-check-proof">
          <summary>
            <span className="machine-check-result">{last.result}</span>{" "}
            <time className="machine-check-time" dateTime={last.timestamp}>
              {last.timestamp}
            </time>
          </summary>
          <pre className="machine-check-proof-text">{last.proof}</pre>
        </details>
      )}
    </div>
  );
}

function MachineList({
  machines,
  receipts,
  onEdit,
}: {
  machines: readonly Machine[];
  receipts: readonly Receipt[];
  onEdit: (machine: Machine) => void;
}) {
  if (machines.length === 0) return <p className="machines-none">No machines yet.</p>;
  return (
    <table className="records machine-list">
      <thead>
        <tr>
          <th scope="col">Name</th>
          <th scope="col">Role</th>
          <th scope="col">System</th>
          <th scope="col">Connection</th>
          <th scope="col">Sudo password</th>
          <th scope="col">Tags</th>
          <th scope="col">Status</th>
          <th scope="col">Check</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {machines.map((m) => (
          <tr key={m.id} data-machine-id={m.id}>
            <td className="machine-name">{m.name}</td>
            <td>{m.role}</td>
            <td>{m.os}</td>
            <td data-state={m.kind}>{m.sshHost === null ? stateWords(m.kind) : `${stateWords(m.kind)}: ${m.sshHost}`}</td>
            <td className="machine-sudo">{m.sudoAccess ? "Stored in the OS keyring" : "None"}</td>
            <td>{m.tags.join(", ")}</td>
            <td className="machine-status" data-state={m.status}>
              {stateWords(m.status)}
            </td>
            <td className="machine-check-cell">
              <StatusCheck machine={m} receipts={receipts} />
            </td>
            <td className="record-actions">
              <button type="button" aria-label={`Edit ${m.name}`} onClick={() => onEdit(m)}>
                Edit
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function MachineForm({
  machine,
  draft,
  save,
  onCancel,
}: {
  machine: Machine | null;
  draft?: MachineDraft | null;
  save: ReturnType<typeof useSave>;
  onCancel: () => void;
}) {
  const formRef = useFormInView(machine !== null || draft != null);
  const [name, setName] = useState(machine?.name ?? draft?.name ?? "");
  const [role, setRole] = useState(machine?.role ?? "");
  const [os, setOs] = useState(machine?.os ?? "");
  const [mode, setMode] = useState<ConnectionMode>(machine?.kind === "local" ? "local" : "ssh");
  const [sshHost, setSshHost] = useState(machine?.sshHost ?? draft?.sshHost ?? "");
  // Never filled from the record: the core keeps the password in the OS
  // keyring and reports only whether there is one.
  const [password, setPassword] = useState("");
  const [tags, setTags] = useState(machine?.tags.join(", ") ?? "");

  const [needs, setNeeds] = useState<string | null>(null);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const missing = missingFields("machine", [["a name", name]]);
    setNeeds(missing);
    if (missing !== null) return;
    const accessPassword = optional(password);
    // The password leaves the page with this call and is not kept, whatever the answer.
    setPassword("");
    save.run(() =>
      saveMachine({
        id: machine?.id,
        name,
        role,
        os,
        connectionMode: mode,
        sshHost: mode === "ssh" ? optional(sshHost) : undefined,
        accessPassword,
        tags: tagsFromText(tags),
      }),
    );
  };

  return (
    <form ref={formRef} id="machine-form" className="record-form" aria-labelledby="machine-form-title" onSubmit={submit} noValidate>
      <h2 id="machine-form-title">{machine === null ? "New machine" : `Edit machine ${machine.name}`}</h2>
      <TextField id="machine-name" label="Name" value={name} onChange={setName} />
      <TextField id="machine-role" label="Role" value={role} onChange={setRole} />
      <TextField id="machine-os" label="Operating system" value={os} onChange={setOs} />
      <SelectField
        id="machine-connection"
        label="Connection"
        value={mode}
        onChange={(v) => setMode(v === "local" ? "local" : "ssh")}
        choices={CONNECTION_CHOICES}
      />
      <TextField
        id="machine-ssh-host"
        label="SSH host"
        value={sshHost}
        onChange={setSshHost}
        disabled={mode === "local"}
        hint="For example user@build-box. Not used for a local machine."
      />
      <TextField
        id="machine-password"
        label="Sudo password"
        type="password"
        autoComplete="new-password"
        value={password}
        onChange={setPassword}
        hint={
          machine?.sudoAccess
            ? "A sudo password is stored in the OS keyring. Leave this empty to keep it, or type a new one to replace it."
            : "Optional. Kept only in the OS keyring, never in the workspace."
        }
      />
      <TextField id="machine-tags" label="Tags" value={tags} onChange={setTags} hint="Separated by commas." />
      <NeedsLine id="machine" sentence={needs} />
      <FormActions
        id="machine"
        noun="machine"
        progress={save.progress}
        editingStored={machine !== null}
        onCancel={onCancel}
      />
    </form>
  );
}

function Machines({ document }: { document: AppState }) {
  const { editing, formKey, save, startEditing } = useRecordEditor<Machine>();
  // A host from the network scan, put into a fresh machine form; it fills
  // only the form it was added to, not the one after a save.
  const [draft, setDraft] = useState<{ serial: number; formKey: string; value: MachineDraft } | null>(null);
  const addFromScan = (value: MachineDraft) => {
    startEditing(null);
    const newFormKey = `new:${formKey.slice(formKey.lastIndexOf(":") + 1)}`;
    setDraft((d) => ({ serial: (d?.serial ?? 0) + 1, formKey: newFormKey, value }));
  };
  const activeDraft = draft !== null && draft.formKey === formKey ? draft : null;

  return (
    <div className="machines-area">
      <MachineForm
        key={`${formKey}-${activeDraft?.serial ?? 0}`}
        machine={editing}
        draft={activeDraft?.value ?? null}
        save={save}
        onCancel={() => startEditing(null)}
      />
      <section aria-labelledby="machine-list-title">
        <h2 id="machine-list-title">Machines</h2>
        <MachineList machines={document.machines} receipts={document.receipts} onEdit={startEditing} />
      </section>
      <NetworkScanPanel onAddMachine={addFromScan} />
      <ThisComputerPanel />
      <DashboardsPanel document={document} />
    </div>
  );
}

/** The machines area: this computer and the machines agents reach over SSH. */
export function MachinesArea() {
  return <WithWorkspace>{(document) => <Machines document={document} />}</WithWorkspace>;
}
