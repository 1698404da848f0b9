import { useEffect, useRef, useState } from "react";
import type { LocalModelInfo, LocalModelStatus } from "../bridge/local";
import {
  addLocalModelFile,
  cancelLocalModelFileAdd,
  chooseModelFile,
  listenLoadProgress,
  removeLocalModel,
  selectLocalModel,
  type LocalModelLoadProgress,
} from "../bridge/localFiles";
import { localModelStatus } from "../bridge/local";
import { errorSentence } from "../bridge/talix";

/** What the card says about files the user adds. */
export const IN_PLACE_NOTE =
  "A model file you add is used where it is, not copied: keep it there. If it is moved or deleted, its row says so until you put it back or remove it.";
export const RESIDENT_NOTE =
  "One local model is loaded at a time. A switch keeps the old one until the new one has loaded when the free memory holds both; otherwise the old one is unloaded first.";

export interface ModelChoice {
  readonly busy: boolean;
  readonly error: string | null;
  readonly progress: LocalModelLoadProgress | null;
  add(): void;
  /** Stops the add that runs (its check of the file). */
  stopAdd(): void;
  select(id: string): void;
  remove(id: string): void;
}

/**
 * Adding a model file, choosing the running model and removing an added
 * file, one at a time; each answer's status goes to `onStatus`. Sentences
 * from the core are shown as they came.
 */
export function useModelChoice(onStatus: (status: LocalModelStatus) => void): ModelChoice {
  const running = useRef(false);
  const adding = useRef<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<LocalModelLoadProgress | null>(null);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    try {
      unlisten = listenLoadProgress((p) => setProgress(p));
    } catch {
      // Outside the TALIX OS window there are no events.
    }
    return () => unlisten?.();
  }, []);

  const start = (action: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    action()
      .catch((e: unknown) => setError(errorSentence(e)))
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  };

  return {
    busy,
    error,
    progress,
    add: () =>
      start(async () => {
        const path = await chooseModelFile();
        if (path === null) return;
        setProgress(null);
        adding.current = path;
        try {
          await addLocalModelFile(path);
        } finally {
          adding.current = null;
        }
        onStatus(await localModelStatus());
      }),
    stopAdd: () => {
      const path = adding.current;
      if (path === null) return;
      // The add itself answers that it was stopped; a stop that came too
      // late leaves the file added, as its answer then says.
      cancelLocalModelFileAdd(path).catch((e: unknown) => setError(errorSentence(e)));
    },
    select: (id) =>
      start(async () => {
        setProgress(null);
        onStatus(await selectLocalModel(id));
      }),
    remove: (id) =>
      start(async () => {
        onStatus(await removeLocalModel(id));
      }),
  };
}

const PHASE_TEXT: Record<LocalModelLoadProgress["phase"], string> = {
  checking: "Checking the model file",
  waiting: "Waiting for the answer in progress to finish before switching models…",
  loading: "Loading the model",
  complete: "Loaded",
  failed: "Failed",
  stopped: "Stopped",
};

/** Use / Remove on one model's row. */
export function ModelChoiceActions({ model, choice, blocked }: { model: LocalModelInfo; choice: ModelChoice; blocked: boolean }) {
  return (
    <div className="form-actions local-model-choice">
      <button
        type="button"
        className="local-model-select"
        disabled={choice.busy || blocked || !model.installed || model.active}
        onClick={() => choice.select(model.id)}
      >
        {model.active ? "Running" : "Use this model"}
      </button>
      {model.source === "added" && (
        <button type="button" className="local-model-remove" disabled={choice.busy || blocked} onClick={() => choice.remove(model.id)}>
          Remove from list
        </button>
      )}
    </div>
  );
}

/** "Add a model file…", the load progress line and the choice's sentence. */
export function AddModelFile({ choice, blocked }: { choice: ModelChoice; blocked: boolean }) {
  const p = choice.progress;
  return (
    <div className="local-model-files">
      <p className="muted" id="local-model-in-place">
        {IN_PLACE_NOTE} {RESIDENT_NOTE}
      </p>
      <div className="form-actions">
        <button type="button" id="local-model-add-file" disabled={choice.busy || blocked} onClick={choice.add}>
          Add a model file…
        </button>
      </div>
      {p !== null && (
        <p id="local-model-load" data-phase={p.phase} data-kind={p.kind}>
          {PHASE_TEXT[p.phase]}
          {p.phase !== "waiting" && (
            <>
              {" "}
              <progress value={p.progress} max={1} /> {Math.round(p.progress * 100)}%
            </>
          )}
          {p.kind === "add" && choice.busy && (p.phase === "checking" || p.phase === "loading") && (
            <>
              {" "}
              <button type="button" id="local-model-add-stop" onClick={choice.stopAdd}>
                Stop
              </button>
            </>
          )}
        </p>
      )}
      {choice.error !== null && (
        <p className="form-error" id="local-model-choice-error" role="alert">
          {choice.error}
        </p>
      )}
    </div>
  );
}
