// One command at a time per control: while a command is in flight its
// buttons are disabled, and a second click that reaches the handler before
// the re-render is dropped by the ref, so a double click never sends twice.
import { useCallback, useRef, useState } from "react";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";

export type ActionProgress =
  | { readonly state: "idle" }
  | { readonly state: "running" }
  | { readonly state: "done"; readonly note: string }
  | { readonly state: "failed"; readonly sentence: string };

export function useAction() {
  const [progress, setProgress] = useState<ActionProgress>({ state: "idle" });
  const running = useRef(false);

  const run = useCallback(
    <T,>(command: () => Promise<T>, onDone?: (value: T) => void, note: string | ((value: T) => string) = "Saved.") => {
    if (running.current) return;
    running.current = true;
    setProgress({ state: "running" });
    command().then(
      (value) => {
        running.current = false;
        setProgress({ state: "done", note: typeof note === "function" ? note(value) : note });
        onDone?.(value);
      },
      (error: unknown) => {
        running.current = false;
        setProgress({ state: "failed", sentence: errorSentence(error) });
      },
    );
  },
    [],
  );
  const reset = useCallback(() => setProgress({ state: "idle" }), []);
  return { progress, busy: progress.state === "running", run, reset } as const;
}

/** The line under a control: the core's sentence as plain text, or what went through. */
export function ActionStatus({ id, progress }: { id: string; progress: ActionProgress }) {
  if (progress.state === "failed") return <ErrorLine className="form-error" id={`${id}-error`} sentence={progress.sentence} reveal />;
  if (progress.state === "running") {
    return (
      <p className="form-progress" aria-busy="true">
        Working…
      </p>
    );
  }
  if (progress.state === "done") {
    return (
      <p className="form-saved" id={`${id}-done`} role="status">
        {progress.note}
      </p>
    );
  }
  return null;
}
