// Typed access to `window.talix`, the bridge the native shell injects
// (bridge/bootstrap.js). Outside the TALIX OS window, for example in a plain
// browser, there is no bridge and every call fails with BridgeMissingError.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown, event: string) => void;

/** The object the shell's bootstrap script defines as `window.talix`. */
export interface TalixBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

declare global {
  interface Window {
    talix?: TalixBridge;
  }
}

export const BRIDGE_MISSING_SENTENCE =
  "TALIX OS commands are unavailable: this page is not running inside the TALIX OS window.";

/** No `window.talix`: the page runs outside the TALIX OS shell. */
export class BridgeMissingError extends Error {
  constructor() {
    super(BRIDGE_MISSING_SENTENCE);
    this.name = "BridgeMissingError";
  }
}

/** A command the core refused; `message` is the core's error sentence, unchanged. */
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, sentence: string) {
    super(sentence);
    this.name = "CommandError";
    this.command = command;
  }
}

function bridge(): TalixBridge {
  const candidate = (globalThis as { talix?: unknown }).talix as Partial<TalixBridge> | undefined;
  if (!candidate || typeof candidate.invoke !== "function" || typeof candidate.listen !== "function") {
    throw new BridgeMissingError();
  }
  return candidate as TalixBridge;
}

function sentenceOf(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

/**
 * Calls one core command with camelCase JSON arguments. Resolves with the
 * command's JSON answer; rejects with BridgeMissingError or CommandError.
 */
export async function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const talix = bridge();
  try {
    return await talix.invoke(name, args);
  } catch (reason) {
    throw new CommandError(name, sentenceOf(reason));
  }
}

/** Listens for one core event; the returned function stops listening. Throws BridgeMissingError. */
export function listen(event: string, handler: EventHandler): Unlisten {
  return bridge().listen(event, handler);
}

/** The sentence to show the user for any failure of a bridge call. */
export function errorSentence(error: unknown): string {
  return sentenceOf(error);
}
