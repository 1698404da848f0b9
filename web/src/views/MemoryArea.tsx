// The memory area: the account's facts and wiki, imports, where the vault is
// and its sync, the indexed notes, one note in the editor, each agent's vault
// access and a context package preview, in tabs. Note text is always shown as text: nothing in a note is read as
// HTML, so a note cannot put markup or scripts into the window.
import { useEffect, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import {
  MEMORY_ACCESS_MODES,
  buildMemoryContextPackage,
  configureMemoryVault,
  readMemoryFile,
  saveMemoryFile,
  setAgentMemoryAccess,
  syncMemoryVault,
  type AgentProfile,
  type AppState,
  type MemoryAgentLink,
  type MemoryContextPackage,
  type MemoryFile,
  type MemoryNote,
} from "../bridge/commands";
import { readWorkspaceRepairStatus, type WorkspaceRepairStatus } from "../bridge/commands";
import { errorSentence } from "../bridge/talix";
import { IdentityDocumentsPanel, MemoryRecordsPanel } from "./MemoryLedger";
import { BrainFiles } from "./memory/BrainFiles";
import { InjectionTracePanel } from "./memory/InjectionTrace";
import { KnowledgeFolders } from "./memory/KnowledgeFolders";
import { KnowledgeSearch } from "./memory/KnowledgeSearch";
import { KnowledgeImport } from "./memory/KnowledgeImport";
import { takeRequestedTab } from "./memory/memoryPlace";
import { MemoryBackup } from "./memory/MemoryBackup";
import { MemoryGraph } from "./memory/MemoryGraph";
import { OnboardingFacts } from "./memory/OnboardingFacts";
import { RuntimeMemoryReview } from "./memory/RuntimeMemoryReview";
import { WikiEditor } from "./memory/WikiEditor";
import { SaveStatus, SelectField, TextAreaField, TextField, optional, type Choice } from "./fields";
import { WithWorkspace, useSave, useWorkspace, type SaveProgress } from "./WorkspaceStore";
import { SignedOutNotice } from "./navigation";
import { ReceiptCodes } from "./ReceiptCodes";
import { receiptAction, receiptResult, receiptTarget, recordNames } from "./receiptWords";
import { localTime } from "./words";

/** Said once for all of the memory that belongs to an account. */
export const MEMORY_SIGNED_OUT = "Your memory belongs to your account. Sign in to see and edit it.";
export const MEMORY_START_FRESH_WAITING =
  "Start fresh has not finished clearing the memory: what is listed here goes once it does, on its own as soon as there is disk space again. Until then the memory takes no changes.";

/** Whether the workspace status says a Start fresh waits to clear the memory. */
export function startFreshHoldsMemory(status: WorkspaceRepairStatus): boolean {
  return status.details.some((line) => line.startsWith("Start fresh") && line.includes("memory") && line.includes("takes no changes"));
}

// Read as the area opens: a Start fresh waiting for space keeps the old
// memory listed, and says so here.
function StartFreshWaiting() {
  const [waiting, setWaiting] = useState(false);
  useEffect(() => {
    let live = true;
    readWorkspaceRepairStatus().then(
      (status) => live && setWaiting(startFreshHoldsMemory(status)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (!waiting) return null;
  return (
    <p id="memory-start-fresh-waiting" className="notice" role="status">
      {MEMORY_START_FRESH_WAITING}
    </p>
  );
}

const CONNECTOR_CHOICES: readonly Choice[] = [
  { value: "local_folder", label: "A folder on this computer" },
  { value: "attached_machine", label: "A folder on a paired machine" },
];

const MODE_LABELS: Readonly<Record<string, string>> = {
  shared_mesh: "Shared mesh (all notes)",
  full_vault: "Full vault (all notes)",
  scoped: "Scoped (notes matching its scopes)",
  private: "Private (no notes)",
};

/** Scopes as typed: separated by commas, blanks dropped. */
export function scopesFromText(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

/** What saving a vault folder and syncing write into the user's folder. */
export const VAULT_FILES_NOTICE =
  'TALIX OS writes "TALIX OS Context Index.md" and a ".obsidian" folder into the vault folder when they are missing.';

function VaultSettings({ document }: { document: AppState }) {
  const vault = document.memoryVault;
  const save = useSave();
  const [kind, setKind] = useState(vault.connectorKind === "attached_machine" ? "attached_machine" : "local_folder");
  const [machineId, setMachineId] = useState(vault.machineId ?? "");
  const [rootPath, setRootPath] = useState(vault.rootPath);
  const [name, setName] = useState(vault.name);
  const paired = document.machines.filter((m) => m.sshHost !== null);
  const machineChoices: Choice[] = [
    { value: "", label: "Choose a machine" },
    ...paired.map((m) => ({ value: m.id, label: `${m.name} (${m.sshHost})` })),
  ];

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const remote = kind === "attached_machine";
    save.run(() =>
      configureMemoryVault({
        rootPath,
        name: optional(name),
        connectorKind: remote ? "attached_machine" : "local_folder",
        machineId: remote ? optional(machineId) : undefined,
      }),
    );
  };

  return (
    <form id="vault-form" className="record-form" aria-labelledby="vault-form-title" onSubmit={submit} noValidate>
      <h2 id="vault-form-title">Vault settings</h2>
      <SelectField
        id="vault-connector"
        label="Where the vault is"
        value={kind}
        onChange={(v) => setKind(v === "attached_machine" ? "attached_machine" : "local_folder")}
        choices={CONNECTOR_CHOICES}
      />
      <SelectField
        id="vault-machine"
        label="Paired machine"
        value={machineId}
        onChange={setMachineId}
        choices={machineChoices}
        disabled={kind !== "attached_machine"}
      />
      <TextField
        id="vault-root"
        label="Vault folder"
        value={rootPath}
        onChange={setRootPath}
        hint={`A folder of Markdown notes. On this computer, ~ stands for your home folder. ${VAULT_FILES_NOTICE}`}
      />
      <TextField id="vault-name" label="Name" value={name} onChange={setName} />
      <div className="form-actions">
        <button type="submit" id="vault-save" className="primary" disabled={save.progress.state === "saving"}>
          Save vault settings
        </button>
      </div>
      <SaveStatus id="vault" progress={save.progress} saved="Vault settings saved and indexed." />
    </form>
  );
}

function VaultSync({ document }: { document: AppState }) {
  const vault = document.memoryVault;
  const sync = useSave();
  return (
    <section aria-labelledby="vault-sync-title" className="vault-sync">
      <h2 id="vault-sync-title">Sync</h2>
      <dl className="facts vault-status">
        <dt>Vault</dt>
        <dd id="vault-current-name">{vault.name}</dd>
        <dt>Folder</dt>
        <dd id="vault-current-root">
          {vault.connectorKind === "attached_machine" ? `${vault.machineId ?? "?"}: ${vault.rootPath}` : vault.rootPath}
        </dd>
        <dt>Status</dt>
        <dd id="vault-status">{vault.status}</dd>
        <dt>Notes</dt>
        <dd id="vault-note-count">{vault.noteCount}</dd>
        <dt>Links</dt>
        <dd id="vault-link-count">{vault.linkCount}</dd>
        <dt>Skipped</dt>
        <dd id="vault-skipped-count">{vault.skippedNoteCount}</dd>
      </dl>
      {vault.skippedNotes.length > 0 && (
        <ul className="vault-skipped" aria-label="Notes the last sync left out">
          {vault.skippedNotes.map((n, i) => (
            <li key={`${i}-${n.path}`}>
              <span className="vault-skipped-path">{n.path}</span>: <span className="vault-skipped-reason">{n.reason}</span>
            </li>
          ))}
        </ul>
      )}
      {vault.skippedNoteCount > vault.skippedNotes.length && (
        <p className="field-hint" id="vault-skipped-more">
          and {vault.skippedNoteCount - vault.skippedNotes.length} more.
        </p>
      )}
      {vault.status !== "indexed" && (
        <p id="vault-first-sync" className="notice">
          {VAULT_FILES_NOTICE} Your other notes are read, not changed.
        </p>
      )}
      <button
        type="button"
        id="vault-sync"
        disabled={sync.progress.state === "saving"}
        onClick={() => sync.run(() => syncMemoryVault())}
      >
        Sync vault
      </button>
      <SaveStatus id="vault-sync" progress={sync.progress} saved="Vault synced." />
    </section>
  );
}

function NoteList({ notes, onOpen }: { notes: readonly MemoryNote[]; onOpen: (path: string) => void }) {
  if (notes.length === 0) return <p className="notes-none">No indexed notes yet. Sync the vault to index it.</p>;
  return (
    <table className="records note-list">
      <thead>
        <tr>
          <th scope="col">Title</th>
          <th scope="col">Path</th>
          <th scope="col">Tags</th>
          <th scope="col">Updated</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {notes.map((n) => (
          <tr key={n.id} data-note-path={n.relativePath}>
            <td className="note-title">{n.title}</td>
            <td className="note-path">{n.relativePath}</td>
            <td>{n.tags.map((t) => `#${t}`).join(" ")}</td>
            <td>{localTime(n.updatedAt)}</td>
            <td className="record-actions">
              <button type="button" aria-label={`Open ${n.relativePath}`} onClick={() => onOpen(n.path)}>
                Open
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Listing({ id, label, items }: { id: string; label: string; items: readonly string[] }) {
  return (
    <div className="note-meta">
      <h3 id={`${id}-title`}>{label}</h3>
      {items.length === 0 ? (
        <p className="note-meta-none">None</p>
      ) : (
        <ul id={id} aria-labelledby={`${id}-title`}>
          {items.map((item, i) => (
            <li key={`${i}-${item}`}>{item}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** Shown when a save would replace a note whose text was never loaded here. */
export const OPEN_BEFORE_SAVING = "Open the note before saving over it.";

/**
 * Whether a failed read says the note is not there (a new note may be saved
 * at that path). Any other failure leaves it unknown, and nothing is saved.
 */
export function readSaysMissing(sentence: string): boolean {
  return sentence.includes("No such file or directory");
}

/** One request to open a note in the editor (a new object each time). */
export interface NoteOpenRequest {
  readonly path: string;
}

function NoteEditor({
  path,
  setPath,
  openRequest,
  indexedPaths,
}: {
  path: string;
  setPath: (path: string) => void;
  openRequest: NoteOpenRequest | null;
  indexedPaths: readonly string[];
}) {
  const { issue } = useWorkspace();
  const [file, setFile] = useState<MemoryFile | null>(null);
  const [content, setContent] = useState("");
  const [progress, setProgress] = useState<SaveProgress>({ state: "idle" });
  const busy = progress.state === "saving";

  const loadPath = (target: string) => {
    setProgress({ state: "saving" });
    readMemoryFile(target).then(
      (loaded) => {
        setFile(loaded);
        setContent(loaded.content);
        setProgress({ state: "idle" });
      },
      (error: unknown) => setProgress({ state: "failed", sentence: errorSentence(error) }),
    );
  };
  const load = () => loadPath(path);

  // "Open" in the note list loads the note, text and hash, not only its path.
  useEffect(() => {
    if (openRequest !== null) loadPath(openRequest.path);
  }, [openRequest]);

  const write = (previous: string | undefined) => {
    const deliver = issue();
    return saveMemoryFile(path, content, previous).then(
      (saved) => {
        deliver(saved.state);
        setFile(saved.file);
        setProgress({ state: "saved" });
      },
      (error: unknown) => setProgress({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    setProgress({ state: "saving" });
    // The hash of what was loaded (or last saved here) lets the core refuse
    // a save over a note that changed on disk meanwhile.
    const target = path.trim();
    if (file !== null && file.path === target) {
      void write(file.hash);
      return;
    }
    // Without a loaded hash the core writes unchecked: only a new note may
    // be saved so, never one that is already there.
    if (indexedPaths.includes(target)) {
      setProgress({ state: "failed", sentence: OPEN_BEFORE_SAVING });
      return;
    }
    readMemoryFile(path).then(
      () => setProgress({ state: "failed", sentence: OPEN_BEFORE_SAVING }),
      (error: unknown) => {
        const sentence = errorSentence(error);
        if (readSaysMissing(sentence)) void write(undefined);
        else setProgress({ state: "failed", sentence });
      },
    );
  };

  return (
    <form id="note-form" className="record-form" aria-labelledby="note-form-title" onSubmit={submit} noValidate>
      <h2 id="note-form-title">Note editor</h2>
      <TextField
        id="note-path"
        label="Note path"
        value={path}
        onChange={setPath}
        hint="The full path of a .md note inside the vault folder. A new path makes a new note."
      />
      <div className="form-actions">
        <button type="button" id="note-load" disabled={busy} onClick={load}>
          Load note
        </button>
      </div>
      <TextAreaField id="note-content" label="Content" value={content} onChange={setContent} rows={14} />
      {file !== null && (
        <div className="note-details" aria-label="Note details">
          <p className="note-source">
            {file.relativePath} — from {file.source}
          </p>
          <Listing id="note-tags" label="Tags" items={file.tags.map((t) => `#${t}`)} />
          <Listing id="note-links" label="Links" items={file.links} />
          <Listing id="note-backlinks" label="Backlinks" items={file.backlinks} />
          <Listing id="note-frontmatter" label="Front matter" items={file.frontmatter} />
        </div>
      )}
      <div className="form-actions">
        <button type="submit" id="note-save" className="primary" disabled={busy}>
          Save note
        </button>
      </div>
      <SaveStatus id="note" progress={progress} saved="Note saved." />
    </form>
  );
}

function AgentAccessRow({ agent, link }: { agent: AgentProfile; link: MemoryAgentLink | undefined }) {
  const save = useSave();
  const [mode, setMode] = useState(link?.accessMode ?? "shared_mesh");
  const [scopes, setScopes] = useState(link?.scopes.join(", ") ?? "");
  const id = `agent-access-${agent.id}`;
  const choices = MEMORY_ACCESS_MODES.map((m) => ({ value: m, label: MODE_LABELS[m] ?? m }));
  return (
    <li className="agent-access" data-agent-id={agent.id}>
      <h3>{agent.name}</h3>
      <SelectField id={`${id}-mode`} label="Vault access" value={mode} onChange={setMode} choices={choices} />
      <TextField
        id={`${id}-scopes`}
        label="Scopes"
        value={scopes}
        onChange={setScopes}
        disabled={mode !== "scoped"}
        hint="Separated by commas; a note matches when its path, title, tags or references contain one."
      />
      <button
        type="button"
        id={`${id}-save`}
        disabled={save.progress.state === "saving"}
        onClick={() => save.run(() => setAgentMemoryAccess(agent.id, mode, scopesFromText(scopes)))}
      >
        Save access
      </button>
      <SaveStatus id={id} progress={save.progress} saved="Access saved." />
    </li>
  );
}

function AgentAccess({ document }: { document: AppState }) {
  return (
    <section aria-labelledby="agent-access-title">
      <h2 id="agent-access-title">Agent access</h2>
      {document.agents.length === 0 ? (
        <p>No agent profiles yet.</p>
      ) : (
        <ul className="agent-access-list">
          {document.agents.map((agent) => (
            <AgentAccessRow
              key={`${agent.id}-${document.memoryLinks.find((l) => l.agentId === agent.id)?.updatedAt ?? ""}`}
              agent={agent}
              link={document.memoryLinks.find((l) => l.agentId === agent.id)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

function ContextPreview({ document }: { document: AppState }) {
  const [query, setQuery] = useState("");
  const [agentId, setAgentId] = useState("");
  const [project, setProject] = useState("");
  const [result, setResult] = useState<MemoryContextPackage | null>(null);
  const [progress, setProgress] = useState<SaveProgress>({ state: "idle" });
  const agents: Choice[] = [{ value: "", label: "No agent (operator)" }, ...document.agents.map((a) => ({ value: a.id, label: a.name }))];

  const submit = (event: FormEvent) => {
    event.preventDefault();
    setProgress({ state: "saving" });
    buildMemoryContextPackage({ query, agentId: optional(agentId), project: optional(project) }).then(
      (built) => {
        setResult(built);
        setProgress({ state: "idle" });
      },
      (error: unknown) => setProgress({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  return (
    <form id="context-form" className="record-form" aria-labelledby="context-form-title" onSubmit={submit} noValidate>
      <h2 id="context-form-title">Context package preview</h2>
      <TextField id="context-query" label="Request" value={query} onChange={setQuery} />
      <SelectField id="context-agent" label="Agent" value={agentId} onChange={setAgentId} choices={agents} />
      <TextField id="context-project" label="Project" value={project} onChange={setProject} />
      <div className="form-actions">
        <button type="submit" id="context-build" disabled={progress.state === "saving"}>
          Preview package
        </button>
      </div>
      <SaveStatus id="context" progress={progress} />
      {result !== null && (
        <div className="context-package">
          <p id="context-summary">{result.summary}</p>
          <p className="context-mode">Access: {result.accessMode}</p>
          <ol className="context-references">
            {result.references.map((r, i) => (
              <li key={`${i}-${r.path}`}>
                <strong>{r.title}</strong> — {r.reason}
                <br />
                <small>{r.path}</small>
              </li>
            ))}
          </ol>
          {result.tags.length > 0 && <p className="context-tags">Tags: {result.tags.map((t) => `#${t}`).join(" ")}</p>}
          {result.receipts.length > 0 && (
            <ul className="context-receipts">
              {result.receipts.map((r) => (
                <li key={r.id} data-result={r.result}>
                  {/* A receipt is what happened then, so it carries its time. */}
                  <time dateTime={r.timestamp}>{localTime(r.timestamp)}</time> {receiptAction(r.action)}:{" "}
                  {receiptTarget(r.target, document.account, recordNames(document))} (
                  {receiptResult(r.result)})
                  <ReceiptCodes receipt={r} />
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </form>
  );
}

/** The Memory page's tabs, in the order shown. */
export const MEMORY_TABS = [
  { id: "facts", label: "Facts" },
  { id: "wiki", label: "Wiki" },
  { id: "import", label: "Import" },
  { id: "vault", label: "Vault" },
  { id: "advanced", label: "Advanced" },
] as const;

export type MemoryTab = (typeof MEMORY_TABS)[number]["id"];

// The tab last chosen, kept while other areas are shown.
let rememberedTab: MemoryTab | null = null;

/** Forgets the chosen tab (a new page session, or a test). */
export function forgetMemoryTab(): void {
  rememberedTab = null;
}

function requestedMemoryTab(): MemoryTab | null {
  const asked = takeRequestedTab();
  return MEMORY_TABS.find((t) => t.id === asked)?.id ?? null;
}

function MemoryTabs({ active, onChoose }: { active: MemoryTab; onChoose: (tab: MemoryTab) => void }) {
  const move = (event: KeyboardEvent<HTMLButtonElement>) => {
    const at = MEMORY_TABS.findIndex((t) => t.id === active);
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = MEMORY_TABS[(at + step + MEMORY_TABS.length) % MEMORY_TABS.length];
    if (next === undefined) return;
    onChoose(next.id);
    window.document.getElementById(`memory-tab-${next.id}`)?.focus();
  };
  return (
    <div className="memory-tabs" role="tablist" aria-label="Memory">
      {MEMORY_TABS.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          id={`memory-tab-${t.id}`}
          aria-selected={t.id === active}
          aria-controls={`memory-panel-${t.id}`}
          tabIndex={t.id === active ? 0 : -1}
          className={t.id === active ? "memory-tab active" : "memory-tab"}
          onClick={() => onChoose(t.id)}
          onKeyDown={move}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

// Every panel stays mounted while hidden, so an unsaved edit survives a
// look at another tab.
function TabPanel({ tab, active, children }: { tab: MemoryTab; active: MemoryTab; children: ReactNode }) {
  return (
    <div
      role="tabpanel"
      id={`memory-panel-${tab}`}
      aria-labelledby={`memory-tab-${tab}`}
      className="memory-panel"
      hidden={tab !== active}
    >
      {children}
    </div>
  );
}

function Memory({ document }: { document: AppState }) {
  const signedIn = document.account.signedIn;
  const [path, setPath] = useState("");
  const [openRequest, setOpenRequest] = useState<NoteOpenRequest | null>(null);
  // Signed out, only the vault's sections have anything to show.
  // Another area may send the user to one tab (the chat's "Add a folder").
  const [tab, setTab] = useState<MemoryTab>(() => {
    const asked = requestedMemoryTab();
    if (asked !== null) rememberedTab = asked;
    return rememberedTab ?? (signedIn ? "facts" : "vault");
  });
  const choose = (next: MemoryTab) => {
    rememberedTab = next;
    setTab(next);
  };
  // An import files new wiki sources and graph nodes: those views read again.
  const [imports, setImports] = useState(0);
  const open = (notePath: string) => {
    setPath(notePath);
    setOpenRequest({ path: notePath });
  };
  return (
    <div className="memory-area">
      {!signedIn && <SignedOutNotice id="memory-signed-out" sentence={MEMORY_SIGNED_OUT} />}
      {signedIn && <StartFreshWaiting />}
      <MemoryTabs active={tab} onChoose={choose} />
      <TabPanel tab="facts" active={tab}>
        {signedIn && (
          <>
            <IdentityDocumentsPanel />
            <MemoryRecordsPanel />
            <OnboardingFacts />
          </>
        )}
      </TabPanel>
      <TabPanel tab="wiki" active={tab}>
        {signedIn && (
          <>
            <WikiEditor key={`wiki-${imports}`} />
            <MemoryGraph key={`graph-${imports}`} />
          </>
        )}
      </TabPanel>
      <TabPanel tab="import" active={tab}>
        {signedIn && (
          <>
            <KnowledgeImport document={document} onImported={() => setImports((n) => n + 1)} />
            <KnowledgeFolders />
            <KnowledgeSearch />
            <RuntimeMemoryReview />
            <MemoryBackup />
          </>
        )}
      </TabPanel>
      <TabPanel tab="vault" active={tab}>
        <VaultSettings document={document} />
        <VaultSync document={document} />
        <section aria-labelledby="note-list-title">
          <h2 id="note-list-title">Notes</h2>
          <NoteList notes={document.memoryNotes} onOpen={open} />
        </section>
        <NoteEditor
          path={path}
          setPath={setPath}
          openRequest={openRequest}
          indexedPaths={document.memoryNotes.map((n) => n.path)}
        />
      </TabPanel>
      <TabPanel tab="advanced" active={tab}>
        <AgentAccess document={document} />
        <ContextPreview document={document} />
        {signedIn && (
          <>
            <BrainFiles />
            <InjectionTracePanel />
          </>
        )}
      </TabPanel>
    </div>
  );
}

/**
 * The memory area in five tabs: Facts (the account's identity documents,
 * memory records and onboarding answers), Wiki (the Default Wiki and the
 * memory graph), Import (knowledge folders imported into the wiki, the
 * folders Ruvek answers from, runtime memory and backups),
 * Vault (settings, sync, notes and the note editor) and Advanced (agent
 * access, context packages, brain files and the injection trace).
 */
export function MemoryArea() {
  return <WithWorkspace>{(document) => <Memory document={document} />}</WithWorkspace>;
}
