// Typed helpers for the user's own model files and the choice of the local
// model that runs: the native open dialog for a GGUF file, adding it,
// selecting a model, removing an added one, and the load progress the core
// reports while it checks or switches.
import { readLocalModelStatus, readModel, type LocalModelInfo, type LocalModelStatus } from "./local";
import { record, ShapeError, text } from "./shape";
import { invoke, listen, type Unlisten } from "./talix";

export const LOCAL_MODEL_ADD_EVENT = "local-model://add";
export const LOCAL_MODEL_SWITCH_EVENT = "local-model://switch";

/**
 * "waiting": a switch waits for an answer in progress to end before its load;
 * "stopped": an add ended by its Stop, with nothing listed.
 */
export type LoadPhase = "checking" | "waiting" | "loading" | "complete" | "failed" | "stopped";

/** One progress record of an add (keyed by path) or a switch (by model id). */
export interface LocalModelLoadProgress {
  readonly kind: "add" | "switch";
  readonly subject: string;
  readonly phase: LoadPhase;
  readonly progress: number;
}

const PHASES: readonly LoadPhase[] = ["checking", "waiting", "loading", "complete", "failed", "stopped"];

function malformed(command: string, where: string): Error {
  return new Error(`The core answered ${command} with a value of the wrong shape: ${where} is missing or has the wrong type.`);
}

function checked<T>(command: string, value: unknown, read: (value: unknown, where: string) => T): T {
  try {
    return read(value, "reply");
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command, error.where);
    throw error;
  }
}

/** Asks for a model file with the shell's open dialog; null when cancelled. */
export async function chooseModelFile(): Promise<string | null> {
  const chosen = await invoke("shell:dialog.open", {
    title: "Add a model file",
    filters: [{ name: "GGUF model files", extensions: ["gguf"] }],
  });
  if (chosen === null) return null;
  if (typeof chosen !== "string") throw malformed("shell:dialog.open", "reply");
  return chosen;
}

/** Checks the file and lists it; answers its new row. */
export async function addLocalModelFile(path: string): Promise<LocalModelInfo> {
  return checked("add_local_model_file", await invoke("add_local_model_file", { input: { path } }), readModel);
}

/** Stops the add of `path` that runs; false when none runs or it has already listed the file. */
export async function cancelLocalModelFileAdd(path: string): Promise<boolean> {
  const reply = await invoke("cancel_add_local_model_file", { input: { path } });
  return checked("cancel_add_local_model_file", reply, (value, where) => {
    const o = record(value, where);
    if (typeof o.cancelled !== "boolean") throw new ShapeError(`${where}.cancelled`);
    return o.cancelled;
  });
}

export async function selectLocalModel(modelId: string): Promise<LocalModelStatus> {
  const reply = await invoke("select_local_model", { input: { modelId } });
  return checked("select_local_model", reply, readLocalModelStatus);
}

export async function removeLocalModel(modelId: string): Promise<LocalModelStatus> {
  const reply = await invoke("remove_local_model", { input: { modelId } });
  return checked("remove_local_model", reply, readLocalModelStatus);
}

/** A load progress event's payload, or null when it is not one. */
export function readLoadProgress(kind: "add" | "switch", value: unknown): LocalModelLoadProgress | null {
  try {
    const o = record(value, "event");
    const phase = text(o, "phase", "event");
    if (!PHASES.includes(phase as LoadPhase)) return null;
    const subject = text(o, kind === "add" ? "path" : "modelId", "event");
    const progress = o.progress;
    if (typeof progress !== "number" || !Number.isFinite(progress)) return null;
    return { kind, subject, phase: phase as LoadPhase, progress: Math.min(1, Math.max(0, progress)) };
  } catch {
    return null;
  }
}

export function listenLoadProgress(handler: (progress: LocalModelLoadProgress) => void): Unlisten {
  const stops = (["add", "switch"] as const).map((kind) =>
    listen(kind === "add" ? LOCAL_MODEL_ADD_EVENT : LOCAL_MODEL_SWITCH_EVENT, (payload) => {
      const progress = readLoadProgress(kind, payload);
      if (progress !== null) handler(progress);
    }),
  );
  return () => stops.forEach((stop) => stop());
}
