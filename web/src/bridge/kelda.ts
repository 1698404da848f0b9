// The Kelda runtime connection's commands: connect chosen agent runtimes to
// the local brain (each gets a node key of its own) and read which runtimes
// are installed, connected and verified. Each answer is checked for the
// fields the view reads.
import { listOf, record, ShapeError, text } from "./shape";
import { invoke } from "./talix";

export interface KeldaConnection {
  readonly runtimeId: string;
  readonly state: string;
  readonly detail: string;
}

/** The runtimes the view offers, in the order the status lists them. */
export const KELDA_RUNTIMES = [
  { id: "claude", name: "Claude Code" },
  { id: "codex", name: "Codex" },
  { id: "grok", name: "Grok CLI" },
  { id: "cursor", name: "Cursor" },
] as const;

function parseConnection(value: unknown, where: string): KeldaConnection {
  const o = record(value, where);
  return { runtimeId: text(o, "runtimeId", where), state: text(o, "state", where), detail: text(o, "detail", where) };
}

async function connections(command: string, args: Record<string, unknown>): Promise<KeldaConnection[]> {
  const answer = await invoke(command, args);
  try {
    return listOf(answer, "results", parseConnection);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(`The desktop sent a malformed ${command} answer (${error.where}).`);
    throw error;
  }
}

export const connectKeldaRuntimes = (runtimeIds: readonly string[]) =>
  connections("connect_kelda_runtimes", { runtimeIds: [...runtimeIds] });

export const readKeldaConnectionStatus = () => connections("read_kelda_connection_status", {});

