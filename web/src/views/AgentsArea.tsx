import { useEffect, useState, type FormEvent } from "react";
import {
  APPROVAL_MODES,
  readAgentFile,
  readAgentSoul,
  saveAgent,
  saveAgentFile,
  saveAgentSoul,
  saveAgentToolPolicy,
  type AgentFile,
  type AgentProfile,
  type AgentSeat,
  type AppState,
  type ApprovalMode,
  type Machine,
  type Receipt,
  type ToolCapability,
} from "../bridge/commands";
import { errorSentence } from "../bridge/talix";
import { FormActions, NeedsLine, SaveStatus, SelectField, TextAreaField, TextField, missingFields, optional, type Choice } from "./fields";
import { WithWorkspace, useFormInView, useRecordEditor, useSave, useWorkspace } from "./WorkspaceStore";
import { RuntimePermissionsPanel } from "./RuntimePermissionsPanel";
import { AgentMessagePanel, SeatToolPreviews } from "./AgentMessagePanel";
import { CodingAgentSessions } from "./CodingAgentSessions";
import { codeWords, localTime } from "./words";
import { readRuvekRuntimeSnapshot, type RuvekProviderState } from "../bridge/ruvek";
import { shownProviderName, useServerInUse } from "./providerShownName";
import type { CompatibleServer } from "../bridge/compatibleServers";

// A seat's kind, status, memory access and receipts in words; the core's
// word stays in the data attributes.
const SEAT_WORDS: Readonly<Record<string, string>> = {
  builtin_talix: "Built into TALIX OS",
  external: "An agent you bring",
  needs_setup: "Needs setting up",
  ready: "Ready",
  scoped: "Its own scope only",
  private: "Private to this seat",
  full_proof: "Full record of every action",
  summary: "A summary of each action",
};

export const APPROVAL_MODE_LABELS: Record<ApprovalMode, string> = {
  approval_required: "Approval required",
  ask_each_time: "Ask each time",
  auto_read: "Read tools without asking",
  disabled: "Disabled",
};

export const POLICY_PREVIEW_SENTENCE =
  "A tool-policy change is a preview. The seat's new policy lives only in the workspace document this save " +
  "returns and in the snapshot files written from it. The next time the workspace is read, at start-up or by " +
  'any other save, the seat shows its built-in policy again. The receipt "Update Agent Tool Policy" is the ' +
  "lasting record of the change.";

const RISK_CHOICES: readonly Choice[] = [
  { value: "low", label: "Low" },
  { value: "medium", label: "Medium" },
  { value: "high", label: "High" },
];

function approvalLabel(mode: string): string {
  return (APPROVAL_MODE_LABELS as Record<string, string>)[mode] ?? mode;
}

function machineLabel(machines: readonly Machine[], hostId: string | null): string {
  if (hostId === null) return "This computer";
  const machine = machines.find((m) => m.id === hostId);
  return machine === undefined ? `${hostId} (unknown machine)` : machine.name;
}

function AgentList({
  document,
  onEdit,
  onFiles,
  onMessage,
}: {
  document: AppState;
  onEdit: (agent: AgentProfile) => void;
  onFiles: (agent: AgentProfile) => void;
  onMessage: (agent: AgentProfile) => void;
}) {
  if (document.agents.length === 0) return <p className="agents-none">No agent profiles yet.</p>;
  return (
    <table className="records agent-list">
      <thead>
        <tr>
          <th scope="col">Name</th>
          <th scope="col">Runtime</th>
          <th scope="col">Role</th>
          <th scope="col">Machine</th>
          <th scope="col">Risk</th>
          <th scope="col">Status</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {document.agents.map((agent) => (
          <tr key={agent.id} data-agent-id={agent.id}>
            <td className="agent-name">{agent.name}</td>
            <td>{agent.runtime}</td>
            <td>{agent.role}</td>
            <td>{machineLabel(document.machines, agent.hostId)}</td>
            <td>{agent.risk}</td>
            <td>{agent.status}</td>
            <td className="record-actions">
              <button type="button" aria-label={`Edit ${agent.name}`} onClick={() => onEdit(agent)}>
                Edit
              </button>
              <button type="button" aria-label={`Files of ${agent.name}`} onClick={() => onFiles(agent)}>
                Files
              </button>
              <button type="button" aria-label={`Message ${agent.name}`} onClick={() => onMessage(agent)}>
                Message
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function AgentForm({
  agent,
  machines,
  save,
  onCancel,
}: {
  agent: AgentProfile | null;
  machines: readonly Machine[];
  save: ReturnType<typeof useSave>;
  onCancel: () => void;
}) {
  const formRef = useFormInView(agent !== null);
  const [name, setName] = useState(agent?.name ?? "");
  const [runtime, setRuntime] = useState(agent?.runtime ?? "");
  const [hostId, setHostId] = useState(agent?.hostId ?? "");
  const [role, setRole] = useState(agent?.role ?? "");
  const [soulPath, setSoulPath] = useState(agent?.soulPath ?? "");
  const [workingDirectory, setWorkingDirectory] = useState(agent?.workingDirectory ?? "");
  const [messageCommand, setMessageCommand] = useState(agent?.messageCommand ?? "");
  const [risk, setRisk] = useState(agent?.risk ?? "medium");

  const hostChoices: Choice[] = [
    { value: "", label: "None (this computer)" },
    ...machines.map((m) => ({ value: m.id, label: m.sshHost === null ? m.name : `${m.name} (${m.sshHost})` })),
  ];

  const [needs, setNeeds] = useState<string | null>(null);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const missing = missingFields("agent", [["a name", name]]);
    setNeeds(missing);
    if (missing !== null) return;
    save.run(() =>
      saveAgent({
        id: agent?.id,
        name,
        runtime,
        hostId: optional(hostId),
        role,
        soulPath: optional(soulPath),
        workingDirectory: optional(workingDirectory),
        messageCommand: optional(messageCommand),
        risk,
      }),
    );
  };

  return (
    <form ref={formRef} id="agent-form" className="record-form" aria-labelledby="agent-form-title" onSubmit={submit} noValidate>
      <h2 id="agent-form-title">{agent === null ? "New agent" : `Edit agent ${agent.name}`}</h2>
      <TextField id="agent-name" label="Name" value={name} onChange={setName} />
      <TextField
        id="agent-runtime"
        label="Runtime"
        value={runtime}
        onChange={setRuntime}
        hint="The program that drives the agent, for example codex."
      />
      <SelectField
        id="agent-host"
        label="Machine"
        value={hostId}
        onChange={setHostId}
        choices={hostChoices}
        hint="The files of an agent on a machine with an SSH host are read and written there."
      />
      <TextField id="agent-role" label="Role" value={role} onChange={setRole} />
      <TextField id="agent-soul-path" label="Soul file path" value={soulPath} onChange={setSoulPath} />
      <TextField
        id="agent-working-directory"
        label="Working folder"
        value={workingDirectory}
        onChange={setWorkingDirectory}
      />
      <TextField
        id="agent-message-command"
        label="Message command"
        value={messageCommand}
        onChange={setMessageCommand}
      />
      <SelectField id="agent-risk" label="Risk" value={risk} onChange={setRisk} choices={RISK_CHOICES} />
      <NeedsLine id="agent" sentence={needs} />
      <FormActions
        id="agent"
        noun="agent"
        progress={save.progress}
        editingStored={agent !== null}
        onCancel={onCancel}
      />
    </form>
  );
}

type FileWork =
  | { readonly state: "idle" }
  | { readonly state: "busy" }
  | { readonly state: "loaded" }
  | { readonly state: "saved"; readonly receipt: Receipt | null }
  | { readonly state: "failed"; readonly sentence: string };

/**
 * The soul file and other files of one agent. Where a file lives (its path and
 * the machine or "local filesystem") comes from the core's answer to a read;
 * after a save the newest receipt tells whether the write went through, since
 * a remote write that failed still answers the document.
 */
function AgentFiles({ agent, onClose }: { agent: AgentProfile; onClose: () => void }) {
  const { issue } = useWorkspace();
  const [path, setPath] = useState("");
  const [content, setContent] = useState("");
  const [location, setLocation] = useState<AgentFile | null>(null);
  const [work, setWork] = useState<FileWork>({ state: "idle" });
  const busy = work.state === "busy";

  const load = (read: () => Promise<AgentFile>) => {
    setWork({ state: "busy" });
    read().then(
      (file) => {
        setContent(file.content);
        setLocation(file);
        setWork({ state: "loaded" });
      },
      (error: unknown) => setWork({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  const store = (write: () => Promise<AppState>) => {
    setWork({ state: "busy" });
    const deliver = issue();
    write().then(
      (document) => {
        deliver(document);
        setWork({ state: "saved", receipt: document.receipts[0] ?? null });
      },
      (error: unknown) => setWork({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  return (
    <section className="agent-files" aria-labelledby="agent-files-title">
      <h2 id="agent-files-title">Files of {agent.name}</h2>
      <p className="agent-files-soul">
        Soul file: {agent.soulPath === null ? "none configured" : <code>{agent.soulPath}</code>}
      </p>
      <div className="form-actions">
        <button type="button" disabled={busy} onClick={() => load(() => readAgentSoul(agent.id))}>
          Load soul
        </button>
        <button type="button" disabled={busy} onClick={() => store(() => saveAgentSoul(agent.id, content))}>
          Save soul
        </button>
      </div>
      <TextField id="agent-file-path" label="Other file path" value={path} onChange={setPath} />
      <div className="form-actions">
        <button type="button" disabled={busy} onClick={() => load(() => readAgentFile(agent.id, path))}>
          Load file
        </button>
        <button type="button" disabled={busy} onClick={() => store(() => saveAgentFile(agent.id, path, content))}>
          Save file
        </button>
      </div>
      {location !== null && (
        <dl className="facts agent-file-location" id="agent-file-location" aria-label="Loaded file">
          <div>
            <dt>Path</dt>
            <dd className="agent-file-loaded-path">
              <code>{location.path}</code>
            </dd>
          </div>
          <div>
            <dt>Source</dt>
            <dd className="agent-file-source">{location.source}</dd>
          </div>
        </dl>
      )}
      <TextAreaField id="agent-file-content" label="Content" value={content} onChange={setContent} rows={12} />
      {busy && (
        <p className="form-progress" aria-busy="true">
          Working…
        </p>
      )}
      {work.state === "failed" && (
        <p className="form-error" id="agent-file-error" role="alert">
          {work.sentence}
        </p>
      )}
      {work.state === "saved" &&
        (work.receipt === null ? (
          <p className="agent-file-receipt-none" role="status">
            The workspace lists no receipt for this save.
          </p>
        ) : (
          <dl
            className={`facts agent-file-receipt agent-file-result-${work.receipt.result}`}
            id="agent-file-receipt"
            aria-label="Newest receipt"
            role="status"
          >
            <div>
              <dt>Action</dt>
              <dd className="agent-file-receipt-action">{work.receipt.action}</dd>
            </div>
            <div>
              <dt>Target</dt>
              <dd>{work.receipt.target}</dd>
            </div>
            <div>
              <dt>Result</dt>
              <dd className="agent-file-receipt-result">{work.receipt.result}</dd>
            </div>
            <div>
              <dt>Proof</dt>
              <dd className="agent-file-receipt-proof">{work.receipt.proof}</dd>
            </div>
          </dl>
        ))}
      <button type="button" onClick={onClose}>
        Close files
      </button>
    </section>
  );
}

const VERIFIED_PROVIDER_STATUSES = ["verified", "oauth_connected", "legacy_verified"];

/**
 * Whether Ruvek can answer now, from its own provider state: the built-in
 * seat's stored status is set once and does not follow Ruvek's setup. Null
 * until read, or when it cannot be read.
 */
function useRuvekProvider(): RuvekProviderState | null {
  const [provider, setProvider] = useState<RuvekProviderState | null>(null);
  useEffect(() => {
    let live = true;
    readRuvekRuntimeSnapshot().then(
      (snapshot) => live && setProvider(snapshot.provider),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return provider;
}

/** The built-in Ruvek seat's status as Ruvek's provider has it, or none when that is not known. */
export function builtinSeatStatus(provider: RuvekProviderState | null, server: CompatibleServer | null = null): string | null {
  if (provider === null) return null;
  const ready = provider.configured && provider.assistantAvailable && VERIFIED_PROVIDER_STATUSES.includes(provider.status);
  if (ready) return `Ready: Ruvek answers with ${shownProviderName(provider.provider, server)}`;
  return "Needs setting up: connect a provider under Providers, or choose TALIX Core under Ruvek › Settings";
}

function SeatPolicy({
  seat,
  capabilities,
  ruvekProvider,
  serverInUse = null,
}: {
  seat: AgentSeat;
  capabilities: readonly ToolCapability[];
  ruvekProvider: RuvekProviderState | null;
  serverInUse?: CompatibleServer | null;
}) {
  const policy = seat.toolPolicy;
  const [mode, setMode] = useState(policy.approvalMode);
  const [allowed, setAllowed] = useState<readonly string[]>(policy.allowedCapabilityIds);
  const save = useSave();

  // A new document (after this or another save) brings the seat's policy as
  // the core now reports it; the editor starts again from that.
  const reported = JSON.stringify([policy.approvalMode, policy.allowedCapabilityIds]);
  const [seen, setSeen] = useState(reported);
  if (seen !== reported) {
    setSeen(reported);
    setMode(policy.approvalMode);
    setAllowed(policy.allowedCapabilityIds);
  }

  // Ids the policy holds that no known capability has stay listed, so a save
  // does not silently drop them.
  const known = capabilities.map((c) => c.id);
  const ids = [...known, ...policy.allowedCapabilityIds.filter((id) => !known.includes(id))];
  const toggle = (id: string, on: boolean) =>
    setAllowed((current) => (on ? ids.filter((i) => i === id || current.includes(i)) : current.filter((i) => i !== id)));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    save.run(() => saveAgentToolPolicy(seat.id, mode, allowed));
  };

  const prefix = `seat-${seat.id}`;
  return (
    <article className="seat" id={prefix} aria-labelledby={`${prefix}-title`}>
      <h3 id={`${prefix}-title`}>{seat.name}</h3>
      <p className="seat-description">{seat.description}</p>
      <dl className="facts">
        <div>
          <dt>Kind</dt>
          <dd className="seat-kind" data-kind={seat.kind}>
            {codeWords(seat.kind, SEAT_WORDS)}
          </dd>
        </div>
        <div>
          <dt>Runtime</dt>
          <dd>{seat.runtime}</dd>
        </div>
        <div>
          <dt>Role</dt>
          <dd>{seat.role}</dd>
        </div>
        <div>
          <dt>Status</dt>
          <dd className="seat-status" data-state={seat.status}>
            {(seat.kind === "builtin_talix" ? builtinSeatStatus(ruvekProvider, serverInUse) : null) ?? codeWords(seat.status, SEAT_WORDS)}
          </dd>
        </div>
        <div>
          <dt>User configurable</dt>
          <dd>{seat.userConfigurable ? "Yes" : "No"}</dd>
        </div>
        <div>
          <dt>Approval</dt>
          <dd className="seat-approval">{approvalLabel(policy.approvalMode)}</dd>
        </div>
        <div>
          <dt>Memory access</dt>
          <dd className="seat-memory-access">{codeWords(policy.memoryAccess, SEAT_WORDS)}</dd>
        </div>
        <div>
          <dt>Receipts</dt>
          <dd className="seat-receipts">{codeWords(policy.receiptScope, SEAT_WORDS)}</dd>
        </div>
        <div>
          <dt>Policy updated at</dt>
          <dd>{localTime(policy.updatedAt)}</dd>
        </div>
      </dl>
      <form className="record-form seat-policy-form" aria-label={`Tool policy of ${seat.name}`} onSubmit={submit} noValidate>
        <SelectField
          id={`${prefix}-mode`}
          label="Approval mode"
          value={mode}
          onChange={setMode}
          choices={APPROVAL_MODES.map((m) => ({ value: m, label: APPROVAL_MODE_LABELS[m] }))}
        />
        <fieldset className="seat-capabilities">
          <legend>Allowed tools</legend>
          {ids.map((id) => {
            const capability = capabilities.find((c) => c.id === id);
            return (
              <label key={id} className="check" data-capability={id}>
                <input
                  type="checkbox"
                  value={id}
                  checked={allowed.includes(id)}
                  onChange={(e) => toggle(id, e.target.checked)}
                />
                <span>{capability?.name ?? id}</span>
                <small>{capability === undefined ? "A tool this version does not know" : toolLine(capability)}</small>
              </label>
            );
          })}
        </fieldset>
        <div className="form-actions">
          <button type="submit" className="primary" disabled={save.progress.state === "saving"}>
            Apply policy preview
          </button>
        </div>
        <SaveStatus id={prefix} progress={save.progress} saved="Policy preview applied to this document." />
      </form>
    </article>
  );
}

// What a tool may do, in words; the tool's id stays in the row's data.
const TOOL_RISK_WORDS: Readonly<Record<string, string>> = {
  read: "only reads",
  write: "makes changes",
};

/** A tool's line under its name: what it does and whether it only reads. */
export function toolLine(capability: ToolCapability): string {
  const risk = TOOL_RISK_WORDS[capability.risk] ?? codeWords(capability.risk).toLowerCase();
  const what = capability.description.trim().replace(/\.$/, "");
  return what === "" ? risk.charAt(0).toUpperCase() + risk.slice(1) : `${what} · ${risk}`;
}

function Agents({ document }: { document: AppState }) {
  const { editing, formKey, save, startEditing } = useRecordEditor<AgentProfile>();
  const [filesOf, setFilesOf] = useState<string | null>(null);
  const filesAgent = document.agents.find((a) => a.id === filesOf) ?? null;
  const [messageTo, setMessageTo] = useState<string | null>(null);
  const ruvekProvider = useRuvekProvider();
  const serverInUse = useServerInUse(ruvekProvider?.provider ?? "");
  const messageAgent = document.agents.find((a) => a.id === messageTo) ?? null;

  return (
    <div className="agents-area">
      <AgentForm
        key={formKey}
        agent={editing}
        machines={document.machines}
        save={save}
        onCancel={() => startEditing(null)}
      />
      <RuntimePermissionsPanel />
      <section aria-labelledby="agent-list-title">
        <h2 id="agent-list-title">Agent profiles</h2>
        <AgentList
          document={document}
          onEdit={startEditing}
          onFiles={(agent) => setFilesOf(agent.id)}
          onMessage={(agent) => setMessageTo(agent.id)}
        />
      </section>
      {filesAgent !== null && <AgentFiles key={filesAgent.id} agent={filesAgent} onClose={() => setFilesOf(null)} />}
      {messageAgent !== null && (
        <AgentMessagePanel
          key={messageAgent.id}
          agent={messageAgent}
          document={document}
          onClose={() => setMessageTo(null)}
        />
      )}
      <section className="seats" aria-labelledby="seats-title">
        <h2 id="seats-title">Agent seats and tool policy</h2>
        <p className="policy-preview-note">{POLICY_PREVIEW_SENTENCE}</p>
        {document.agentSeats.map((seat) => (
          <div key={seat.id}>
            <SeatPolicy seat={seat} capabilities={document.toolCapabilities} ruvekProvider={ruvekProvider} serverInUse={serverInUse} />
            <SeatToolPreviews seat={seat} capabilities={document.toolCapabilities} receipts={document.receipts} />
          </div>
        ))}
      </section>
      <CodingAgentSessions />
    </div>
  );
}

/** The agents area: profiles, their files and the seats' tool policy. */
export function AgentsArea() {
  return <WithWorkspace>{(document) => <Agents document={document} />}</WithWorkspace>;
}
