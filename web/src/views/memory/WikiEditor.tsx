// The Default Wiki of the signed-in account: its items, one item in the
// editor and that item's earlier versions. A save names the revision the
// edit started from and the account the wiki was read for; when the core
// refuses it (the item moved on, or another account signed in), the
// refusal is shown as worded and a refresh re-reads the wiki while the
// editor keeps every typed character. Wiki text is markdown shown as text:
// nothing in it is read as HTML.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { newWikiId, readDefaultWiki, readWikiVersions, saveWikiItem, type WikiItem, type WikiKind, type WikiSnapshot } from "../../bridge/memoryWiki";
import { SaveStatus, TextAreaField, TextField } from "../fields";
import { useGuardedRun } from "../MemoryLedger";
import { localTime } from "../words";
import { namesWikiItem, takeRequestedNote, type RequestedNote } from "./memoryPlace";

interface Draft {
  readonly id: string;
  readonly kind: WikiKind;
  readonly title: string;
  readonly body: string;
  /** The stored revision the edit started from; 0 for an item not saved yet. */
  readonly baseRevision: number;
  readonly sourceVersionIds: readonly string[];
  readonly deleted: boolean;
}

function draftOf(item: WikiItem): Draft {
  return {
    id: item.id,
    kind: item.kind,
    title: item.title,
    body: item.body,
    baseRevision: item.revision,
    sourceVersionIds: item.sourceVersionIds,
    deleted: item.deleted,
  };
}

// The edit not saved yet, kept outside the component: the memory area
// mounts the editor again after a knowledge import (to read the wiki
// again), and leaving the area unmounts it; typed text survives both. It is
// given back only to the account it was typed for, and dropped once saved
// or when another item is opened.
let unsaved: { readonly accountRef: string; readonly draft: Draft } | null = null;

/** Drops the kept unsaved edit (for tests that start from a clean editor). */
export function discardUnsavedWikiEdit(): void {
  unsaved = null;
}

/** The item a note request names: by its record's id, else by a title only one item has. */
export function requestedItem(snapshot: WikiSnapshot, note: RequestedNote): WikiItem | undefined {
  const live = snapshot.items.filter((i) => !i.deleted);
  const byId = live.find((i) => namesWikiItem(note.memoryId, snapshot.accountRef, i.id));
  if (byId !== undefined) return byId;
  const titled = live.filter((i) => i.title === note.title);
  return titled.length === 1 ? titled[0] : undefined;
}

function newPage(): Draft {
  return { id: newWikiId("page"), kind: "page", title: "", body: "", baseRevision: 0, sourceVersionIds: [], deleted: false };
}

function ItemList({
  items,
  openId,
  busy,
  onOpen,
}: {
  items: readonly WikiItem[];
  openId: string | null;
  busy: boolean;
  onOpen: (item: WikiItem) => void;
}) {
  if (items.length === 0) return <p className="wiki-none">The wiki has no pages yet.</p>;
  return (
    <table className="records wiki-items">
      <thead>
        <tr>
          <th scope="col">Title</th>
          <th scope="col">Kind</th>
          <th scope="col">Revision</th>
          <th scope="col">Updated</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {items.map((item) => (
          <tr key={item.id} data-wiki-id={item.id} aria-current={item.id === openId ? "true" : undefined}>
            <td className="wiki-item-title">
              {item.title}
              {item.deleted ? " (deleted)" : ""}
            </td>
            <td>{item.kind}</td>
            <td className="wiki-item-revision">{item.revision}</td>
            <td>{localTime(item.updatedAt)}</td>
            <td className="record-actions">
              <button type="button" aria-label={`Open ${item.id}`} disabled={busy} onClick={() => onOpen(item)}>
                Open
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Versions({
  itemId,
  versions,
  shown,
  onShow,
}: {
  itemId: string;
  versions: readonly WikiItem[];
  shown: WikiItem | null;
  onShow: (version: WikiItem | null) => void;
}) {
  return (
    <section aria-labelledby="wiki-versions-title" className="wiki-versions">
      <h3 id="wiki-versions-title">Versions of {itemId}</h3>
      {versions.length === 0 ? (
        <p className="wiki-versions-none">No saved versions.</p>
      ) : (
        <ol className="wiki-version-list">
          {versions.map((v) => (
            <li key={v.versionId} data-revision={v.revision}>
              <span className="wiki-version-label">
                Revision {v.revision} ({localTime(v.updatedAt)}): {v.title}
                {v.deleted ? " (deleted)" : ""}
              </span>{" "}
              <button type="button" aria-label={`View revision ${v.revision}`} onClick={() => onShow(v)}>
                View
              </button>
            </li>
          ))}
        </ol>
      )}
      {shown !== null && (
        <div className="wiki-version-view">
          <h4 id="wiki-version-heading">
            Revision {shown.revision}: {shown.title}
          </h4>
          <pre id="wiki-version-body" className="document-text">
            {shown.body}
          </pre>
          <button type="button" id="wiki-version-close" onClick={() => onShow(null)}>
            Close this version
          </button>
        </div>
      )}
    </section>
  );
}

/** The Default Wiki: its items, the editor for one of them and its versions. */
export function WikiEditor() {
  const [snapshot, setSnapshot] = useState<WikiSnapshot | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [versions, setVersions] = useState<readonly WikiItem[] | null>(null);
  const [shownVersion, setShownVersion] = useState<WikiItem | null>(null);
  const [refreshedTo, setRefreshedTo] = useState<number | null>(null);
  const load = useGuardedRun();
  const save = useGuardedRun();
  const history = useGuardedRun();

  // A note an answer was given, opened from the chat: shown in the editor,
  // unless an edit not saved yet is open (its text is never replaced).
  const [requested] = useState(() => takeRequestedNote("wiki"));
  const [requestNote, setRequestNote] = useState<string | null>(null);

  useEffect(() => {
    load.run(
      readDefaultWiki,
      (next) => {
        setSnapshot(next);
        if (unsaved !== null && unsaved.accountRef !== next.accountRef) unsaved = null;
        if (unsaved !== null) setDraft(unsaved.draft);
        if (requested === null) return;
        const item = requestedItem(next, requested);
        if (item === undefined) setRequestNote(`“${requested.title}” is not in the wiki now.`);
        else if (unsaved === null) setDraft(draftOf(item));
        else setRequestNote(`Your unsaved edit stays open; “${item.title}” is in the list above.`);
      },
      true,
    );
  }, [load.run, requested]);

  // What is typed is kept at once, so a remount in between loses nothing.
  const keep = (next: Draft | null) => {
    unsaved = next === null || snapshot === null ? null : { accountRef: snapshot.accountRef, draft: next };
  };

  const showVersions = useCallback(
    (accountRef: string, itemId: string) =>
      history.run(() => readWikiVersions(accountRef, itemId), (list) => setVersions(list), true),
    [history.run],
  );

  const open = (next: Draft) => {
    unsaved = null;
    setDraft(next);
    setVersions(null);
    setShownVersion(null);
    setRefreshedTo(null);
  };

  const edit = (change: Partial<Pick<Draft, "title" | "body">>) => {
    if (draft === null) return;
    const next = { ...draft, ...change };
    keep(next);
    setDraft(next);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (snapshot === null || draft === null) return;
    const accountRef = snapshot.accountRef;
    const sent = { ...draft, expectedRevision: draft.baseRevision };
    save.run(
      () => saveWikiItem(accountRef, sent),
      (next) => {
        setSnapshot(next);
        setRefreshedTo(null);
        unsaved = null;
        const stored = next.items.find((i) => i.id === sent.id);
        if (stored !== undefined) setDraft(draftOf(stored));
        if (versions !== null) showVersions(next.accountRef, sent.id);
      },
    );
  };

  // Re-reads the wiki after a refused save. The editor keeps what was typed;
  // the next save starts from the revision stored now, for the account
  // signed in now.
  const refresh = () => {
    if (draft === null) return;
    const itemId = draft.id;
    save.run(
      readDefaultWiki,
      (next) => {
        setSnapshot(next);
        setVersions(null);
        setShownVersion(null);
        const stored = next.items.find((i) => i.id === itemId);
        setDraft((d) => {
          if (d === null) return d;
          const kept =
            stored === undefined
              ? { ...d, baseRevision: 0, deleted: false }
              : { ...d, kind: stored.kind, baseRevision: stored.revision, sourceVersionIds: stored.sourceVersionIds, deleted: stored.deleted };
          unsaved = { accountRef: next.accountRef, draft: kept };
          return kept;
        });
        setRefreshedTo(stored?.revision ?? 0);
      },
      true,
    );
  };

  return (
    <section aria-labelledby="wiki-title" className="wiki-editor">
      <h2 id="wiki-title">{snapshot?.name ?? "Default Wiki"}</h2>
      <SaveStatus id="wiki" progress={load.progress} />
      {requestNote !== null && (
        <p className="field-hint" id="wiki-requested-note" role="status">
          {requestNote}
        </p>
      )}
      {snapshot !== null && (
        <>
          {/* Another item is not opened while a save is pending: its answer would replace it. */}
          <ItemList items={snapshot.items} openId={draft?.id ?? null} busy={save.busy} onOpen={(item) => open(draftOf(item))} />
          <div className="form-actions">
            <button type="button" id="wiki-new" disabled={save.busy} onClick={() => open(newPage())}>
              New page
            </button>
          </div>
        </>
      )}
      {snapshot !== null && draft !== null && (
        <form id="wiki-form" className="record-form" aria-labelledby="wiki-form-title" onSubmit={submit} noValidate>
          <h3 id="wiki-form-title">{draft.baseRevision === 0 ? "New page" : `Editing ${draft.id}`}</h3>
          <p className="field-hint" id="wiki-revision">
            {draft.baseRevision === 0 ? "Not saved yet" : `Revision ${draft.baseRevision}`}
            {draft.deleted ? " (deleted)" : ""}
          </p>
          <TextField id="wiki-item-title" label="Title" value={draft.title} onChange={(title) => edit({ title })} />
          <TextAreaField
            id="wiki-item-body"
            label="Markdown"
            value={draft.body}
            onChange={(body) => edit({ body })}
            rows={14}
            hint="Markdown, kept as typed; HTML in it is shown as text."
          />
          {refreshedTo !== null && (
            <p id="wiki-refreshed" className="form-warning" role="status">
              {refreshedTo === 0
                ? "Wiki read again: this item is not stored for the signed-in account. Your text is kept; saving creates it."
                : `Wiki read again: this item is now at revision ${refreshedTo}. Your text is kept; saving writes it over that revision.`}
            </p>
          )}
          <div className="form-actions">
            <button type="submit" id="wiki-save" className="primary" disabled={save.busy}>
              Save page
            </button>
            {save.progress.state === "failed" && (
              <button type="button" id="wiki-refresh" disabled={save.busy} onClick={refresh}>
                Refresh wiki
              </button>
            )}
            {draft.baseRevision > 0 && (
              <button
                type="button"
                id="wiki-versions-show"
                disabled={history.busy}
                onClick={() => showVersions(snapshot.accountRef, draft.id)}
              >
                Show versions
              </button>
            )}
          </div>
          <SaveStatus id="wiki-save" progress={save.progress} saved="Page saved." />
        </form>
      )}
      <SaveStatus id="wiki-versions" progress={history.progress} />
      {draft !== null && versions !== null && (
        <Versions itemId={draft.id} versions={versions} shown={shownVersion} onShow={setShownVersion} />
      )}
    </section>
  );
}
