// The memory area's ledger part, for the signed-in account: the identity
// documents (Ruvek.md to edit, the user document to read), the profile facts
// (active and suppressed) with their suppression and restore, the protected
// (sealed) records and the activity list with its corrections. Every change goes to the core and the view then
// shows what the core answered; a refusal is shown as the core worded it.
// Record text is always shown as text, never read as HTML.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import {
  RUVEK_DOCUMENT_MAX_BYTES,
  governProfileFact,
  hasUnverifiedVaultText,
  isProjectedWikiRecord,
  readFactGraph,
  listSealedMemoryRecords,
  markMemoryRecordSensitive,
  mutateMemoryActivity,
  readIdentityDocuments,
  readMemoryActivity,
  readSensitiveMemoryFields,
  storedFactKey,
  unsealMemoryRecord,
  utf8ByteCount,
  writeRuvekDocument,
  writeUserProfileFact,
  type ActivityChange,
  type ActivityRecord,
  type ActivitySnapshot,
  type GovernedFact,
  type RuvekDocument,
  type SealedRecords,
  type SensitiveFields,
  type UserDocument,
  type UserProfileFact,
} from "../bridge/memory";
import { errorSentence } from "../bridge/talix";
import { SaveStatus, TextAreaField, TextField } from "./fields";
import { factKeyOf, factName, factTitle, scopeWords, sourceWords } from "./memory/factLabel";
import { takeRequestedNote } from "./memory/memoryPlace";
import type { SaveProgress } from "./WorkspaceStore";
import { codeWords, localTime } from "./words";
import { stateWords } from "./stateWords";

/**
 * One command at a time: a second start while the first is pending is
 * ignored, so a double click sends one command.
 */
export function useGuardedRun() {
  const [progress, setProgress] = useState<SaveProgress>({ state: "idle" });
  const running = useRef(false);
  const run = useCallback(<T,>(command: () => Promise<T>, onDone: (value: T) => void, quiet = false) => {
    if (running.current) return;
    running.current = true;
    setProgress({ state: "saving" });
    command().then(
      (value) => {
        running.current = false;
        onDone(value);
        setProgress(quiet ? { state: "idle" } : { state: "saved" });
      },
      (error: unknown) => {
        running.current = false;
        setProgress({ state: "failed", sentence: errorSentence(error) });
      },
    );
  }, []);
  return { progress, run, busy: progress.state === "saving" };
}

// ---- identity documents and profile facts ----

// Ruvek.md as typed, saved over the revision read last. A refused save keeps
// the typed text; reloading reads the stored revision again, so the next
// save goes over it, and still keeps the typed text.
function RuvekEditor({ document, onSaved }: { document: RuvekDocument; onSaved: (saved: RuvekDocument) => void }) {
  const [markdown, setMarkdown] = useState(document.markdown);
  const [reloadedTo, setReloadedTo] = useState<number | null>(null);
  const { progress, run, busy } = useGuardedRun();
  const bytes = utf8ByteCount(markdown);
  const over = bytes > RUVEK_DOCUMENT_MAX_BYTES;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    run(() => writeRuvekDocument(markdown, document.revision), (saved) => {
      setMarkdown(saved.markdown);
      setReloadedTo(null);
      onSaved(saved);
    });
  };

  const reload = () =>
    run(
      readIdentityDocuments,
      (documents) => {
        setReloadedTo(documents.ruvek.revision);
        onSaved(documents.ruvek);
      },
      true,
    );

  return (
    <form id="ruvek-doc-form" className="record-form" aria-labelledby="ruvek-doc-title" onSubmit={submit} noValidate>
      <h3 id="ruvek-doc-title">Ruvek.md</h3>
      <TextAreaField
        id="ruvek-doc-markdown"
        label="Ruvek.md"
        value={markdown}
        onChange={setMarkdown}
        rows={14}
        hint="Sent to Ruvek with every request, below its built-in identity and rules."
      />
      <p id="ruvek-doc-count" className={over ? "form-error" : "field-hint"} aria-live="polite">
        {bytes.toLocaleString("en-US")} of {RUVEK_DOCUMENT_MAX_BYTES.toLocaleString("en-US")} bytes
      </p>
      <p className="field-hint" id="ruvek-doc-revision">
        Revision {document.revision}
      </p>
      {reloadedTo !== null && (
        <p id="ruvek-doc-reloaded" className="form-warning" role="status">
          Ruvek.md read again: it is now at revision {reloadedTo}. Your text is kept; saving writes it over that revision.
        </p>
      )}
      <div className="form-actions">
        <button type="submit" id="ruvek-doc-save" className="primary" disabled={busy}>
          Save Ruvek.md
        </button>
        {progress.state === "failed" && (
          <button type="button" id="ruvek-doc-reload" disabled={busy} onClick={reload}>
            Reload Ruvek.md
          </button>
        )}
      </div>
      <SaveStatus id="ruvek-doc" progress={progress} saved="Ruvek.md saved." />
    </form>
  );
}

// The line the core writes under User.md's title, naming the store behind
// it by its internal key pattern; the hint above says the same in words.
const USER_DOCUMENT_NOTE =
  "> Rendered from governed `profile_fact:*` memory. Edit facts below; this view is not a competing identity store.";

// The label the core gives a fact's key in User.md: "_" and "-" as spaces,
// the first letter upper-cased.
function documentLabel(key: string): string {
  const spaced = key.replace(/[_-]/g, " ");
  return /^[a-z]/.test(spaced) ? spaced.charAt(0).toUpperCase() + spaced.slice(1) : spaced;
}

/**
 * User.md as the page shows it: the document without the core's note line
 * and the blank line after it, each fact under the name the facts list
 * gives it ("Goal c99e471267" reads "Goal") and who recorded it in words.
 * The document the assistants are given stays as the core wrote it.
 */
export function shownUserDocument(markdown: string, facts: readonly UserProfileFact[] = []): string {
  const lines = markdown.split("\n");
  const at = lines.indexOf(USER_DOCUMENT_NOTE);
  if (at >= 0) lines.splice(at, lines[at + 1] === "" ? 2 : 1);
  const names = new Map(facts.map((f) => [`- **${documentLabel(f.key)}:** `, factName(f.key)]));
  const sources = new Set(facts.map((f) => f.source));
  return lines
    .map((line) => {
      for (const [head, name] of names) if (line.startsWith(head)) return `- **${name}:** ${line.slice(head.length)}`;
      const source = /^ {2}- Source: (.*?); confidence: /.exec(line);
      if (source !== null && sources.has(source[1]!))
        return `  - Source: ${sourceWords(source[1]!)}${line.slice(source[0].length - "; confidence: ".length)}`;
      return line;
    })
    .join("\n");
}

function UserDocumentView({ document }: { document: UserDocument }) {
  const unverified = hasUnverifiedVaultText(document);
  return (
    <section aria-labelledby="user-doc-title" className="user-document">
      <h3 id="user-doc-title">User.md</h3>
      <p className="field-hint">
        Read-only: rendered from your profile facts at {localTime(document.renderedAt)}. To change it, correct or add a fact below.
      </p>
      {unverified && (
        <p id="user-doc-unverified" className="form-warning" role="note">
          Unverified: part of this document is onboarding text from the vault that no profile fact confirms yet.
        </p>
      )}
      <pre id="user-doc-markdown" className="document-text">
        {shownUserDocument(document.markdown, document.facts)}
      </pre>
    </section>
  );
}

// One row of the facts list: a fact of the user document (active, with the
// revision a correction writes over) or a governed fact the document leaves
// out (a suppressed one), with what memory records of it.
interface FactRow {
  readonly key: string;
  readonly value: string;
  readonly sourceAgent: string;
  readonly confidence: string;
  readonly scope: string;
  readonly suppressed: boolean;
  readonly documentFact: UserProfileFact | null;
}

function confidenceText(confidence: number): string {
  return confidence >= 0.8 ? "high" : confidence >= 0.5 ? "medium" : "low";
}

function factRows(document: UserDocument, governed: readonly GovernedFact[]): FactRow[] {
  const byKey = new Map(governed.map((g) => [g.key, g]));
  const rows: FactRow[] = document.facts.map((f) => {
    const g = byKey.get(f.key);
    return {
      key: f.key,
      value: f.value,
      sourceAgent: g?.sourceAgent || f.source,
      confidence: g?.confidence || confidenceText(f.confidence),
      scope: g?.scope ?? "",
      suppressed: g?.suppressed ?? false,
      documentFact: f,
    };
  });
  const shown = new Set(document.facts.map((f) => f.key));
  for (const g of governed) {
    if (shown.has(g.key)) continue;
    shown.add(g.key);
    rows.push({ ...g, documentFact: null });
  }
  return rows;
}

function ProfileFacts({ document, onDocument }: { document: UserDocument; onDocument: (next: UserDocument) => void }) {
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");
  const [governKey, setGovernKey] = useState("");
  const [reason, setReason] = useState("");
  const [governed, setGoverned] = useState<readonly GovernedFact[]>([]);
  const [pending, setPending] = useState<number | null>(null);
  const write = useGuardedRun();
  const govern = useGuardedRun();
  const graph = useGuardedRun();
  const rows = factRows(document, governed);

  useEffect(() => {
    graph.run(readFactGraph, (read) => {
      setGoverned(read.facts);
      setPending(read.pendingExtraction);
    }, true);
  }, [graph.run]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    // Correcting a fact that is shown writes over its revision; a new key is written over 0.
    const known = document.facts.find((f) => f.key === storedFactKey(key));
    write.run(() => writeUserProfileFact(key, value, known?.revision ?? 0), (next) => {
      onDocument(next);
      setValue("");
    });
  };

  // After a refused write (the fact moved on meanwhile): reads User.md again
  // so the next save goes over the stored revision; the typed key and value stay.
  const reload = () => write.run(async () => (await readIdentityDocuments()).user, onDocument, true);

  const governFact = (suppress: boolean) =>
    govern.run(
      async () => {
        const facts = await governProfileFact(suppress, governKey, reason);
        return { facts, user: (await readIdentityDocuments()).user };
      },
      (next) => {
        setGoverned(next.facts);
        onDocument(next.user);
        setReason("");
      },
    );

  return (
    <section aria-labelledby="facts-title" className="profile-facts">
      <h3 id="facts-title">Profile facts</h3>
      <SaveStatus id="facts-graph" progress={graph.progress} />
      {pending !== null && pending > 0 && (
        <p id="facts-pending-extraction">
          {pending === 1 ? "1 message" : `${pending} messages`} pending extraction into memory.
        </p>
      )}
      {rows.length === 0 ? (
        <p className="facts-none">No active profile facts.</p>
      ) : (
        <table className="records fact-list">
          <thead>
            <tr>
              <th scope="col">Fact</th>
              <th scope="col">Value</th>
              <th scope="col">Source</th>
              <th scope="col">Confidence</th>
              <th scope="col">Scope</th>
              <th scope="col">Status</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((f) => (
              <tr key={f.key} data-fact-key={f.key} className={f.suppressed ? "fact-suppressed" : undefined}>
                <td>
                  <span className="fact-label">{factName(f.key)}</span>
                  {/* The key is what the forms below take; it stays at hand here. */}
                  <details className="fact-key-details">
                    <summary>Details</summary>
                    <code className="fact-key">{f.key}</code>
                  </details>
                </td>
                <td className="fact-value">{f.value}</td>
                <td className="fact-source">{sourceWords(f.sourceAgent)}</td>
                <td className="fact-confidence" data-state={f.confidence}>
                  {stateWords(f.confidence)}
                </td>
                <td className="fact-scope" data-scope={f.scope}>
                  {scopeWords(f.scope)}
                </td>
                <td className="fact-status">{f.suppressed ? "Suppressed" : "Active"}</td>
                <td className="record-actions">
                  {f.documentFact !== null && (
                    <button
                      type="button"
                      aria-label={`Correct ${f.key}`}
                      onClick={() => {
                        setKey(f.key);
                        setValue(f.value);
                      }}
                    >
                      Correct
                    </button>
                  )}
                  {f.suppressed ? (
                    <button type="button" aria-label={`Restore ${f.key}`} onClick={() => setGovernKey(f.key)}>
                      Restore…
                    </button>
                  ) : (
                    <button type="button" aria-label={`Suppress ${f.key}`} onClick={() => setGovernKey(f.key)}>
                      Suppress…
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <form id="fact-form" className="record-form" aria-label="State a fact" onSubmit={submit} noValidate>
        <h4>State a fact</h4>
        <TextField id="fact-key" label="Key" value={key} onChange={setKey} hint="Lower-case letters, digits and _." />
        <TextField id="fact-value" label="Value" value={value} onChange={setValue} />
        <div className="form-actions">
          <button type="submit" id="fact-save" className="primary" disabled={write.busy}>
            Save fact
          </button>
          {write.progress.state === "failed" && (
            <button type="button" id="fact-reload" disabled={write.busy} onClick={reload}>
              Reload User.md
            </button>
          )}
        </div>
        <SaveStatus id="fact" progress={write.progress} saved="Fact saved." />
      </form>
      <div id="fact-govern" className="record-form" role="group" aria-label="Suppress or restore a fact">
        <h4>Suppress or restore a fact</h4>
        <TextField id="fact-govern-key" label="Fact key" value={governKey} onChange={setGovernKey} />
        <TextField
          id="fact-govern-reason"
          label="Reason"
          value={reason}
          onChange={setReason}
          hint="Why this fact should be left out of memory, or brought back."
        />
        <div className="form-actions">
          <button type="button" id="fact-suppress" disabled={govern.busy} onClick={() => governFact(true)}>
            Suppress fact
          </button>
          <button type="button" id="fact-restore" disabled={govern.busy} onClick={() => governFact(false)}>
            Restore fact
          </button>
        </div>
        <SaveStatus id="fact-govern" progress={govern.progress} saved="Done." />
      </div>
    </section>
  );
}

/** Ruvek.md to edit, User.md to read and the profile facts behind it. */
export function IdentityDocumentsPanel() {
  const [ruvek, setRuvek] = useState<RuvekDocument | null>(null);
  const [user, setUser] = useState<UserDocument | null>(null);
  const { progress, run } = useGuardedRun();

  useEffect(() => {
    run(readIdentityDocuments, (documents) => {
      setRuvek(documents.ruvek);
      setUser(documents.user);
    }, true);
  }, [run]);

  return (
    <section aria-labelledby="identity-title" className="identity-documents">
      <h2 id="identity-title">Identity documents</h2>
      <SaveStatus id="identity" progress={progress} />
      <div className="identity-pair">
        {ruvek !== null && <RuvekEditor key={ruvek.memoryId} document={ruvek} onSaved={setRuvek} />}
        {user !== null && <UserDocumentView document={user} />}
      </div>
      {user !== null && <ProfileFacts document={user} onDocument={setUser} />}
    </section>
  );
}

// ---- protected memory and activity ----

/** A protected record's line: its kind in words; its title stays sealed until revealed. */
function sealedName(kind: string): string {
  return `Protected ${codeWords(kind).toLowerCase()}`;
}

/** What a sealed row says of itself: the screen's seal names its record and why; any other, its kind and who sealed it. */
function SealedLine({ entry }: { entry: SealedRecords["records"][number] }) {
  if (entry.title !== null && entry.reason !== null) {
    return (
      <p>
        <strong className="sealed-name">{entry.title}</strong> — sealed at {localTime(entry.sealedAt)}:{" "}
        <span className="sealed-reason">{entry.reason}</span>
      </p>
    );
  }
  return (
    <p>
      <strong className="sealed-name">{sealedName(entry.kind)}</strong> — sealed by {sealerWords(entry.sealedBy)} at {localTime(entry.sealedAt)}
    </p>
  );
}

/** Who sealed a record: "owner" reads "you", "agent:ruvek" reads "the agent Ruvek". */
export function sealerWords(sealedBy: string): string {
  if (sealedBy === "owner") return "you";
  if (sealedBy === "credential-screen") return "the credential screen";
  if (sealedBy === "legacy-automatic") return "an earlier version of TALIX OS";
  if (sealedBy === "agent:unknown") return "an agent";
  if (sealedBy.startsWith("agent:")) return `the agent ${sourceWords(sealedBy.slice("agent:".length))}`;
  return sealedBy;
}

function SealedRow({ entry, onUnsealed }: { entry: SealedRecords["records"][number]; onUnsealed: () => void }) {
  const [fields, setFields] = useState<SensitiveFields | null>(null);
  const { progress, run, busy } = useGuardedRun();
  return (
    <li className="sealed-record" data-memory-id={entry.id}>
      <SealedLine entry={entry} />
      {/* The record's id names it to the agents and in a report. */}
      <details className="sealed-codes">
        <summary>Details</summary>
        <code className="sealed-id">{entry.id}</code> · <code>{entry.sealedBy}</code>
      </details>
      <div className="form-actions">
        {fields === null ? (
          <button
            type="button"
            aria-label={`Reveal ${entry.id}`}
            disabled={busy}
            onClick={() => run(() => readSensitiveMemoryFields(entry.id), setFields, true)}
          >
            Reveal
          </button>
        ) : (
          <button type="button" aria-label={`Hide ${entry.id}`} onClick={() => setFields(null)}>
            Hide
          </button>
        )}
        <button
          type="button"
          aria-label={`Unseal ${entry.id}`}
          disabled={busy}
          onClick={() => run(() => unsealMemoryRecord(entry.id), onUnsealed, true)}
        >
          Unseal
        </button>
      </div>
      {fields !== null && (
        <div className="sealed-fields">
          <p className="sealed-title">{fields.title}</p>
          <pre className="sealed-markdown">{fields.markdown}</pre>
          {fields.tags.length > 0 && <p className="sealed-tags">{fields.tags.map((t) => `#${t}`).join(" ")}</p>}
        </div>
      )}
      <SaveStatus id={`sealed-${entry.id}`} progress={progress} />
    </li>
  );
}

function ProtectedMemory({ sealed, onChanged }: { sealed: SealedRecords; onChanged: () => void }) {
  return (
    <section aria-labelledby="protected-title" className="protected-memory">
      <h2 id="protected-title">Protected memory</h2>
      {sealed.legacyAutomaticCount > 0 && (
        <p id="protected-legacy" className="field-hint">
          {sealed.legacyAutomaticCount} sealed automatically by an earlier version.
        </p>
      )}
      {sealed.records.length === 0 ? (
        <p className="protected-none">No protected records.</p>
      ) : (
        <ul className="sealed-list">
          {sealed.records.map((entry) => (
            <SealedRow key={`${entry.id}-${entry.sealedAt}`} entry={entry} onUnsealed={onChanged} />
          ))}
        </ul>
      )}
    </section>
  );
}

function ActivityRow({
  index,
  entry,
  history,
  onChange,
  onMark,
  busy,
}: {
  index: number;
  entry: ActivityRecord;
  history: readonly ActivityRecord[];
  onChange: (target: ActivityRecord, change: ActivityChange) => void;
  onMark: (target: ActivityRecord) => void;
  busy: boolean;
}) {
  const [editing, setEditing] = useState<string | null>(null);
  const editable = entry.factValue !== null && !entry.tombstone && entry.assertionState === "active";
  return (
    <li className="activity-record" data-memory-id={entry.memoryId}>
      <p>
        <strong className="activity-title">{factTitle(entry.title, factKeyOf(entry.memoryId))}</strong> ({entry.kind}) — revision{" "}
        {entry.revision}
        {entry.tombstone ? " — deleted" : ""}
      </p>
      {editing !== null ? (
        <div className="activity-edit">
          <TextField id={`activity-edit-${index}`} label="Value" value={editing} onChange={setEditing} />
          <button
            type="button"
            aria-label={`Save ${entry.memoryId}`}
            disabled={busy}
            onClick={() => onChange(entry, { action: "edit", value: editing })}
          >
            Save
          </button>
          <button type="button" onClick={() => setEditing(null)}>
            Cancel
          </button>
        </div>
      ) : (
        <div className="form-actions">
          {editable && (
            <button type="button" aria-label={`Edit ${entry.memoryId}`} onClick={() => setEditing(entry.factValue ?? "")}>
              Edit
            </button>
          )}
          {!entry.tombstone && (
            <>
              <button
                type="button"
                aria-label={`Delete ${entry.memoryId}`}
                disabled={busy}
                onClick={() => onChange(entry, { action: "delete" })}
              >
                Delete
              </button>
              {/* A wiki page's copy is not sealed: the wiki keeps its text. */}
              {!isProjectedWikiRecord(entry.memoryId) && (
                <button type="button" aria-label={`Mark ${entry.memoryId} sensitive`} disabled={busy} onClick={() => onMark(entry)}>
                  Mark sensitive
                </button>
              )}
            </>
          )}
        </div>
      )}
      {history.length > 0 && (
        <ul className="activity-history">
          {history.map((h) => (
            <li key={h.eventId}>
              Revision {h.revision} ({localTime(h.updatedAt)}): {factTitle(h.title, factKeyOf(h.memoryId))}{" "}
              <button
                type="button"
                aria-label={`Undo ${entry.memoryId} to revision ${h.revision}`}
                disabled={busy}
                onClick={() => onChange(entry, { action: "undo", eventId: h.eventId })}
              >
                Undo to this
              </button>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

function Activity({
  snapshot,
  onSnapshot,
  onSealed,
}: {
  snapshot: ActivitySnapshot;
  onSnapshot: (next: ActivitySnapshot) => void;
  onSealed: () => void;
}) {
  const { progress, run, busy } = useGuardedRun();
  const change = (target: ActivityRecord, what: ActivityChange) =>
    run(() => mutateMemoryActivity(snapshot, target, what), onSnapshot);
  const mark = (target: ActivityRecord) => run(() => markMemoryRecordSensitive(target.memoryId), onSealed);
  return (
    <section aria-labelledby="activity-title" className="memory-activity">
      <h2 id="activity-title">Memory activity</h2>
      <SaveStatus id="activity" progress={progress} />
      {snapshot.records.length === 0 ? (
        <p className="activity-none">No memory records yet.</p>
      ) : (
        <ul className="activity-list">
          {snapshot.records.map((entry, index) => (
            <ActivityRow
              key={`${entry.memoryId}-${entry.revision}`}
              index={index}
              entry={entry}
              history={snapshot.history.filter((h) => h.memoryId === entry.memoryId && h.eventId !== entry.eventId)}
              onChange={change}
              onMark={mark}
              busy={busy}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

/** The memory records: the protected ones and the activity list, kept in step after each change. */
export function MemoryRecordsPanel() {
  const [sealed, setSealed] = useState<SealedRecords | null>(null);
  const [snapshot, setSnapshot] = useState<ActivitySnapshot | null>(null);
  const { progress, run } = useGuardedRun();
  // A note an answer was given, opened from the chat: its record is brought
  // into view and marked once the records are read.
  const [requested] = useState(() => takeRequestedNote("records"));
  const [requestNote, setRequestNote] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (requested === null || snapshot === null) return;
    const row = [...(panel.current?.querySelectorAll<HTMLElement>("[data-memory-id]") ?? [])].find(
      (e) => e.dataset.memoryId === requested.memoryId,
    );
    if (row === undefined) {
      setRequestNote(`“${requested.title}” is not among your memory records now.`);
      return;
    }
    row.setAttribute("data-requested", "true");
    if (typeof row.scrollIntoView === "function") row.scrollIntoView({ block: "center" });
  }, [requested, snapshot]);

  const refresh = useCallback(() => {
    run(
      () => Promise.all([listSealedMemoryRecords(), readMemoryActivity()]),
      ([nextSealed, nextSnapshot]) => {
        setSealed(nextSealed);
        setSnapshot(nextSnapshot);
      },
      true,
    );
  }, [run]);

  useEffect(refresh, [refresh]);

  return (
    <div className="memory-records" ref={panel}>
      {requestNote !== null && (
        <p className="field-hint" id="memory-requested-note" role="status">
          {requestNote}
        </p>
      )}
      <div className="form-actions">
        <button type="button" id="memory-records-refresh" disabled={progress.state === "saving"} onClick={refresh}>
          Refresh memory records
        </button>
      </div>
      <SaveStatus id="memory-records" progress={progress} />
      {sealed !== null && <ProtectedMemory sealed={sealed} onChanged={refresh} />}
      {snapshot !== null && <Activity snapshot={snapshot} onSnapshot={setSnapshot} onSealed={refresh} />}
    </div>
  );
}
