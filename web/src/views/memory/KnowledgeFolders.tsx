// The knowledge folders Ruvek answers from, in the memory area's Import tab beside the
// notes import: there the user brings what they know into TALIX OS, and the
// two differ in one way the section says first (an import copies notes into
// the wiki; a knowledge folder stays where it is and only its index is
// kept). A folder is added by its path (typed, or picked in the desktop's
// chooser) with optional patterns left out; each row shows its state, counts,
// the indexing's progress with Stop or "Index the rest", the sentence of what
// is wrong with it, and Remove behind a confirmation. A refused folder keeps
// what was typed and shows the core's sentence with the one step that helps.
// The rows follow the core's indexing events between reads.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import {
  addKnowledgeFolder,
  chooseFolder,
  folderAfter,
  listKnowledgeSources,
  listenKnowledgeIndexing,
  removeKnowledgeFolder,
  resumeKnowledgeIndexing,
  stopKnowledgeIndexing,
  type KnowledgeFolder,
} from "../../bridge/knowledge";
import { errorSentence } from "../../bridge/talix";
import { TextAreaField, TextField } from "../fields";
import { ErrorLine } from "../errorLine";
import { FOLDER_STATE_WORDS } from "../knowledgeWords";
import { ActionStatus, useAction } from "../ruvek/action";

export const REMOVE_FOLDER_SENTENCE =
  "Ruvek stops answering from this folder. Your files stay where they are; only the index of their text is removed.";

/** Exclude patterns as typed: one a line (commas also part them), blanks dropped. */
export function excludePatterns(text: string): string[] {
  return text
    .split(/[\n,]/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/**
 * The one step offered beside a refused folder: a folder too wide (the home
 * folder, the whole computer) asks for one below it; any other refusal
 * (not a folder, unreadable, inside or around one added) for another folder.
 */
export function refusalStep(sentence: string): string {
  return /home folder|whole computer|"\/"/i.test(sentence) ? "Choose a folder inside it…" : "Choose another folder…";
}

function count(n: number, one: string, many: string): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

/** The counts of a row: files, passages and, when any, the files left out. */
export function folderCounts(folder: KnowledgeFolder): string {
  const parts = [count(folder.files, "file", "files"), count(folder.passages, "passage", "passages")];
  if (folder.skipped > 0) parts.push(`${count(folder.skipped, "file", "files")} left out`);
  return parts.join(" · ");
}

function FolderRow({ folder, onChanged }: { folder: KnowledgeFolder; onChanged: (next: KnowledgeFolder | null) => void }) {
  const step = useAction();
  const [confirming, setConfirming] = useState(false);
  const id = `knowledge-folder-${folder.folderId}`;
  const progress = folder.state === "indexing" ? folder.progress : null;
  return (
    <li className="knowledge-folder" id={id} data-folder-id={folder.folderId} data-state={folder.state}>
      <div className="knowledge-folder-head">
        <span className="knowledge-folder-path">{folder.path}</span>
        <span className="knowledge-folder-state">{FOLDER_STATE_WORDS[folder.state]}</span>
      </div>
      <p className="knowledge-folder-counts">{folderCounts(folder)}</p>
      {folder.exclude.length > 0 && <p className="knowledge-folder-exclude">Left out: {folder.exclude.join(", ")}</p>}
      {folder.state === "indexing" && (
        <p className="knowledge-folder-progress" role="status">
          {progress !== null && progress.total > 0 ? (
            <>
              <progress value={progress.done} max={progress.total} aria-label={`Indexing ${folder.path}`} />{" "}
              {progress.done.toLocaleString("en-US")} of {count(progress.total, "file", "files")}
            </>
          ) : (
            <>
              <progress aria-label={`Indexing ${folder.path}`} /> Looking for files…
            </>
          )}
        </p>
      )}
      {folder.problem !== null && <p className="knowledge-folder-problem">{folder.problem}</p>}
      <div className="form-actions">
        {folder.state === "indexing" && (
          <button
            type="button"
            className="knowledge-folder-stop"
            disabled={step.busy}
            onClick={() => step.run(() => stopKnowledgeIndexing(folder.folderId), onChanged, "Stopped. What was indexed stays.")}
          >
            Stop
          </button>
        )}
        {folder.state === "stopped" && (
          <button
            type="button"
            className="knowledge-folder-resume"
            disabled={step.busy}
            onClick={() => step.run(() => resumeKnowledgeIndexing(folder.folderId), onChanged, "Indexing the rest.")}
          >
            Index the rest
          </button>
        )}
        {!confirming && (
          <button type="button" className="knowledge-folder-remove" disabled={step.busy} onClick={() => setConfirming(true)}>
            Remove
          </button>
        )}
      </div>
      {confirming && (
        <div className="knowledge-folder-confirm" role="group" aria-label={`Remove ${folder.path}`}>
          <p>{REMOVE_FOLDER_SENTENCE}</p>
          <div className="form-actions">
            <button
              type="button"
              className="danger knowledge-folder-remove-confirm"
              disabled={step.busy}
              onClick={() => step.run(() => removeKnowledgeFolder(folder.folderId), () => onChanged(null), "Removed.")}
            >
              Remove from knowledge
            </button>
            <button type="button" className="knowledge-folder-remove-cancel" disabled={step.busy} onClick={() => setConfirming(false)}>
              Keep it
            </button>
          </div>
        </div>
      )}
      <ActionStatus id={id} progress={step.progress} />
    </li>
  );
}

type ListLoad = { readonly state: "loading" } | { readonly state: "failed"; readonly sentence: string } | { readonly state: "loaded" };

/** The account's knowledge folders: add one, follow its indexing, stop, go on, remove. */
export function KnowledgeFolders() {
  const [folders, setFolders] = useState<readonly KnowledgeFolder[]>([]);
  const [load, setLoad] = useState<ListLoad>({ state: "loading" });
  const [path, setPath] = useState("");
  const [exclude, setExclude] = useState("");
  const add = useAction();
  const [chooseError, setChooseError] = useState<string | null>(null);
  const reading = useRef(0);

  const read = useCallback(() => {
    const at = ++reading.current;
    listKnowledgeSources().then(
      (sources) => {
        if (at !== reading.current) return;
        setFolders(sources.folders);
        setLoad({ state: "loaded" });
      },
      (error: unknown) => at === reading.current && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
  }, []);
  useEffect(read, [read]);

  // A folder that finishes or stops is read again for what the events do
  // not carry (files left out, the problem sentence).
  useEffect(
    () =>
      listenKnowledgeIndexing((event) => {
        setFolders((now) => now.map((f) => folderAfter(f, event)));
        if (event.state !== "indexing") read();
      }),
    [read],
  );

  const changed = (folderId: string) => (next: KnowledgeFolder | null) => {
    setFolders((now) => (next === null ? now.filter((f) => f.folderId !== folderId) : now.map((f) => (f.folderId === folderId ? next : f))));
  };

  const choose = () => {
    setChooseError(null);
    chooseFolder("Choose a folder for Ruvek to answer from").then(
      (chosen) => {
        if (chosen === null) return;
        setPath(chosen);
        add.reset();
      },
      (error: unknown) => setChooseError(errorSentence(error)),
    );
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const folder = path.trim();
    if (folder === "") return;
    add.run(
      () => addKnowledgeFolder(folder, excludePatterns(exclude)),
      (added) => {
        setPath("");
        setExclude("");
        setFolders((now) => [...now.filter((f) => f.folderId !== added.folderId), added]);
      },
      "Added. Indexing has started; you can keep using TALIX OS meanwhile.",
    );
  };

  const refused = add.progress.state === "failed" ? add.progress.sentence : null;
  return (
    <section aria-labelledby="knowledge-folders-title" className="knowledge-folders" id="knowledge-folders">
      <h2 id="knowledge-folders-title">Knowledge folders</h2>
      <p className="knowledge-folders-about">
        Ruvek can answer from the text, Markdown, source code, CSV, JSON and PDF files of folders you add here. The files
        stay where they are and nothing is copied into your wiki: TALIX OS keeps an index of their text on this computer
        and keeps it in step as the files change. Hidden folders and build folders are left out. A conversation uses a
        folder only once you turn it on beside the message box.
      </p>
      <form id="knowledge-folder-form" className="record-form" onSubmit={submit} noValidate>
        <TextField
          id="knowledge-folder-path"
          label="Folder"
          value={path}
          onChange={setPath}
          disabled={add.busy}
          hint="The full path of a folder on this computer, for example ~/Documents/Projects."
        />
        <TextAreaField
          id="knowledge-folder-exclude"
          label="Leave out (optional)"
          value={exclude}
          onChange={setExclude}
          rows={2}
          disabled={add.busy}
          hint="Patterns relative to the folder, one a line, for example drafts/** or *.log."
        />
        <div className="form-actions">
          <button type="button" id="knowledge-folder-choose" disabled={add.busy} onClick={choose}>
            Choose folder…
          </button>
          <button type="submit" id="knowledge-folder-add" className="primary" disabled={add.busy || path.trim() === ""}>
            Add folder
          </button>
        </div>
        {chooseError !== null && <ErrorLine className="form-error" id="knowledge-folder-choose-error" sentence={chooseError} />}
        {refused !== null ? (
          <div className="knowledge-folder-refused">
            <ErrorLine className="form-error" id="knowledge-folder-add-error" sentence={refused} />
            <button type="button" id="knowledge-folder-refused-step" onClick={choose}>
              {refusalStep(refused)}
            </button>
          </div>
        ) : (
          <ActionStatus id="knowledge-folder-add" progress={add.progress} />
        )}
      </form>
      {load.state === "loading" && (
        <p className="form-progress" aria-busy="true">
          Reading your folders…
        </p>
      )}
      {load.state === "failed" && (
        <div className="knowledge-folders-failed">
          <ErrorLine className="form-error" id="knowledge-folders-error" sentence={load.sentence} />
          <button type="button" id="knowledge-folders-retry" onClick={read}>
            Try again
          </button>
        </div>
      )}
      {load.state === "loaded" && folders.length === 0 && <p className="knowledge-folders-none">No folders added yet.</p>}
      {folders.length > 0 && (
        <ul className="knowledge-folder-list" id="knowledge-folder-list">
          {folders.map((f) => (
            <FolderRow key={f.folderId} folder={f} onChanged={changed(f.folderId)} />
          ))}
        </ul>
      )}
    </section>
  );
}
