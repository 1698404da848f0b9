// The state document the workspace areas share. The frame reads it with
// bootstrap_workspace when it opens; each save command answers the whole
// document after its write, and that answer replaces the one held here. A
// change the core makes on its own (an agent's or a phone's project) comes as
// "workspace://changed", and the document is read again.
//
// Answers come back in any order: reads run on the core's worker pool, and
// many saves (a machine's, a sign-in, the vault's and agents' files, an
// import, a dashboard, an agent message) on their lanes, so a read sent after
// a save can hold the database as it was before the save's commit, and a
// save's answer can arrive after a read that holds it already. The order of
// sending says nothing here; the core stamps each document with its revision
// when it reads it, and the store keeps the document with the highest one.
// Of two with the same revision the later answer is kept: nothing this
// process committed lies between them, and it may hold a change from
// outside that the earlier one lacks.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { bootstrapWorkspace, type AppState } from "../bridge/commands";
import { errorSentence, listen } from "../bridge/talix";
import { accountProblem } from "./accountNotice";
import { authorityRepair } from "./authorityWords";
import { ErrorLine } from "./errorLine";

/** The core's event when it changed the workspace document on its own. */
export const WORKSPACE_CHANGED_EVENT = "workspace://changed";

export type WorkspaceLoad =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly document: AppState };

/** Hands a request's answer to the store; see `issue`. */
export type DeliverDocument = (document: AppState) => void;

interface WorkspaceStore {
  readonly load: WorkspaceLoad;
  /**
   * The function that hands a command's answer to the store, which shows it
   * unless a document with a higher revision is shown already.
   */
  readonly issue: () => DeliverDocument;
  readonly retry: () => void;
}

const WorkspaceContext = createContext<WorkspaceStore | null>(null);

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const [load, setLoad] = useState<WorkspaceLoad>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  // The revision of the newest document shown, kept through a retry so an
  // older answer still on its way is never shown after a newer one; and
  // whether a document is on screen, which no failed read replaces.
  const newest = useRef<number | null>(null);
  const showing = useRef(false);
  const deliver = useCallback((document: AppState) => {
    if (newest.current !== null && document.revision < newest.current) return;
    newest.current = document.revision;
    showing.current = true;
    setLoad({ state: "loaded", document });
  }, []);
  const failed = useCallback((sentence: string) => {
    if (showing.current) return;
    setLoad({ state: "failed", sentence });
  }, []);
  const issue = useCallback((): DeliverDocument => deliver, [deliver]);

  // One read per attempt, even when React runs the effect twice for one mount.
  const reads = useRef(new Map<number, Promise<AppState>>());
  useEffect(() => {
    let live = true;
    let read = reads.current.get(attempt);
    if (read === undefined) {
      read = bootstrapWorkspace();
      reads.current.set(attempt, read);
    }
    read.then(
      (document) => live && deliver(document),
      (error: unknown) => live && failed(errorSentence(error)),
    );
    return () => {
      live = false;
    };
  }, [attempt, deliver, failed]);

  // A change the core made on its own: the document is read again and
  // replaces the one shown, without going back to "Reading the workspace…";
  // a read that fails keeps what is shown.
  useEffect(
    () =>
      listen(WORKSPACE_CHANGED_EVENT, () => {
        bootstrapWorkspace().then(deliver, () => {});
      }),
    [deliver],
  );

  const retry = useCallback(() => {
    showing.current = false;
    setLoad({ state: "loading" });
    setAttempt((n) => n + 1);
  }, []);
  const store = useMemo(() => ({ load, issue, retry }), [load, issue, retry]);
  return <WorkspaceContext.Provider value={store}>{children}</WorkspaceContext.Provider>;
}

/** The shared document's store, or null outside WorkspaceProvider. */
export function useWorkspaceIfAny(): WorkspaceStore | null {
  return useContext(WorkspaceContext);
}

export function useWorkspace(): WorkspaceStore {
  const store = useContext(WorkspaceContext);
  if (store === null) throw new Error("A workspace view was rendered outside WorkspaceProvider.");
  return store;
}

/**
 * Renders `children` with the document once it is read; until then says that
 * it is being read. A failed read is said as ErrorLine says it (the plain
 * words first where there are any, the core's sentence under "Details"),
 * with one button that reads again; an account refusal brings its own
 * button (the sign-in), so it gets no second one.
 */
export function WithWorkspace({ children }: { children: (document: AppState) => ReactNode }) {
  const { load, retry } = useWorkspace();
  if (load.state === "loading") {
    return (
      <p className="workspace-loading" aria-busy="true">
        Reading the workspace…
      </p>
    );
  }
  if (load.state === "failed") {
    const signIn = accountProblem(load.sentence) !== null;
    return (
      <div className="workspace-failed">
        <ErrorLine className="form-error" id="workspace-error" sentence={load.sentence} />
        {!signIn && (
          <button type="button" id="workspace-retry" onClick={retry}>
            {authorityRepair(load.sentence)?.action ?? "Try again"}
          </button>
        )}
      </div>
    );
  }
  return <>{children(load.document)}</>;
}

export type SaveProgress =
  | { readonly state: "idle" }
  | { readonly state: "saving" }
  | { readonly state: "saved" }
  | { readonly state: "failed"; readonly sentence: string };

/**
 * Runs one save command at a time: its answer replaces the shared document,
 * its failure keeps the document and holds the core's sentence unchanged.
 * `onSaved` gets the new document, for example to reset a form.
 */
export function useSave() {
  const { issue } = useWorkspace();
  const [progress, setProgress] = useState<SaveProgress>({ state: "idle" });
  const running = useRef(false);

  const run = useCallback(
    (command: () => Promise<AppState>, onSaved?: (document: AppState) => void) => {
      if (running.current) return;
      running.current = true;
      setProgress({ state: "saving" });
      const deliver = issue();
      command().then(
        (document) => {
          running.current = false;
          deliver(document);
          setProgress({ state: "saved" });
          onSaved?.(document);
        },
        (error: unknown) => {
          running.current = false;
          setProgress({ state: "failed", sentence: errorSentence(error) });
        },
      );
    },
    [issue],
  );
  const reset = useCallback(() => setProgress({ state: "idle" }), []);
  return { progress, run, reset } as const;
}

/**
 * The editing state of an area's record form: which record is open (none for
 * a new one), and a save whose success closes the form and shows a fresh one.
 * `formKey` changes whenever the form must start over.
 */
export function useRecordEditor<T extends { readonly id: string }>() {
  const save = useSave();
  const [editing, setEditing] = useState<T | null>(null);
  const [generation, setGeneration] = useState(0);

  const startEditing = useCallback(
    (record: T | null) => {
      save.reset();
      setEditing(record);
    },
    [save.reset],
  );
  const run: typeof save.run = (command) =>
    save.run(command, () => {
      setEditing(null);
      setGeneration((n) => n + 1);
    });

  return {
    editing,
    formKey: `${editing?.id ?? "new"}:${generation}`,
    save: { ...save, run },
    startEditing,
  } as const;
}

/**
 * The ref of a record form, which scrolls into view when it opens on a
 * stored record. The record areas put their form above their list, so rows
 * that arrive (an agent's, a phone's) never move it under the pointer; an
 * Edit clicked further down still shows the form it opened.
 */
export function useFormInView(editingStored: boolean) {
  const ref = useRef<HTMLFormElement>(null);
  useEffect(() => {
    if (editingStored) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [editingStored]);
  return ref;
}
