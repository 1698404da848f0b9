// The coding-agent session commands the interface calls: the owner's page of
// sessions, seals, the transcript sources with their attach and detach, each
// runtime's default root and how far indexing is. Each answer is checked for
// the fields the view reads.
import { flag, integer, list, listOf, optionalText, record, ShapeError, text } from "./shape";
import { invoke } from "./talix";

export const SESSION_RUNTIMES = ["claude", "codex", "grok", "cursor"] as const;
export type SessionRuntime = (typeof SESSION_RUNTIMES)[number];

export const RUNTIME_LABELS: Record<SessionRuntime, string> = {
  claude: "Claude Code",
  codex: "Codex",
  grok: "Grok CLI",
  cursor: "Cursor",
};

export interface OwnerSession {
  readonly id: string;
  readonly runtime: string;
  readonly title: string | null;
  readonly projectName: string | null;
  readonly startedAt: string | null;
  readonly updatedAt: string | null;
  readonly turnCount: number;
  readonly sealedByOwner: boolean;
  readonly sourceState: string;
}

export interface OwnerSessionPage {
  readonly sessions: readonly OwnerSession[];
  readonly nextCursor: string | null;
}

export interface SessionSource {
  readonly runtime: string;
  readonly rootPath: string;
  readonly attachedAt: string;
  readonly attachedBy: string;
  readonly state: string;
  readonly reason: string | null;
  readonly sessionCount: number;
  readonly lastIndexedAt: string | null;
}

export interface SourceActionResult {
  readonly runtime: string;
  readonly rootPath: string;
  readonly state: string;
  readonly notice: string | null;
  readonly reason: string | null;
}

export interface IndexProgress {
  readonly pendingBytes: number;
  readonly filesPending: number;
  readonly sessions: number;
  readonly discoveryComplete: boolean;
}

export function malformedSessionsSentence(command: string): string {
  return `The core answered ${command} with a value that is not what TALIX OS expects.`;
}

export function parseOwnerPage(value: unknown): OwnerSessionPage {
  const o = record(value, "page");
  return {
    sessions: list(o, "sessions", "page", (s, where) => {
      const r = record(s, where);
      return {
        id: text(r, "id", where),
        runtime: text(r, "runtime", where),
        title: optionalText(r, "title", where),
        projectName: optionalText(r, "projectName", where),
        startedAt: optionalText(r, "startedAt", where),
        updatedAt: optionalText(r, "updatedAt", where),
        turnCount: integer(r, "turnCount", where),
        sealedByOwner: flag(r, "sealedByOwner", where),
        sourceState: text(r, "sourceState", where),
      };
    }),
    nextCursor: optionalText(o, "nextCursor", "page"),
  };
}

export function parseSources(value: unknown): SessionSource[] {
  return listOf(value, "sources", (s, where) => {
    const r = record(s, where);
    return {
      runtime: text(r, "runtime", where),
      rootPath: text(r, "rootPath", where),
      attachedAt: text(r, "attachedAt", where),
      attachedBy: text(r, "attachedBy", where),
      state: text(r, "state", where),
      reason: optionalText(r, "reason", where),
      sessionCount: integer(r, "sessionCount", where),
      lastIndexedAt: optionalText(r, "lastIndexedAt", where),
    };
  });
}

export function parseSourceAction(value: unknown): SourceActionResult {
  const r = record(value, "source");
  return {
    runtime: text(r, "runtime", "source"),
    rootPath: text(r, "rootPath", "source"),
    state: text(r, "state", "source"),
    notice: "notice" in r ? optionalText(r, "notice", "source") : null,
    reason: "reason" in r ? optionalText(r, "reason", "source") : null,
  };
}

export function parseProgress(value: unknown): IndexProgress {
  const r = record(value, "progress");
  return {
    pendingBytes: integer(r, "pendingBytes", "progress"),
    filesPending: integer(r, "filesPending", "progress"),
    sessions: integer(r, "sessions", "progress"),
    discoveryComplete: flag(r, "discoveryComplete", "progress"),
  };
}

async function checked<T>(command: string, answer: Promise<unknown>, parse: (value: unknown) => T): Promise<T> {
  const value = await answer;
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedSessionsSentence(command));
    throw error;
  }
}

export function listOwnerSessions(runtime: SessionRuntime | null, cursor: string | null): Promise<OwnerSessionPage> {
  const args: Record<string, unknown> = {};
  if (runtime !== null) args.runtime = runtime;
  if (cursor !== null) args.cursor = cursor;
  return checked("list_owner_runtime_sessions", invoke("list_owner_runtime_sessions", args), parseOwnerPage);
}

export async function sealSession(id: string, sealed: boolean): Promise<void> {
  await invoke("seal_runtime_session", { id, sealed });
}

export function listSessionSources(): Promise<SessionSource[]> {
  return checked("list_session_sources", invoke("list_session_sources"), parseSources);
}

export function sessionIndexProgress(): Promise<IndexProgress> {
  return checked("session_index_progress", invoke("session_index_progress"), parseProgress);
}

export function sessionDefaultRoot(runtime: SessionRuntime): Promise<string> {
  return checked("session_default_root", invoke("session_default_root", { runtime }), (value) => {
    if (typeof value !== "string") throw new ShapeError("root");
    return value;
  });
}

export function attachSessionSource(runtime: SessionRuntime, rootPath: string): Promise<SourceActionResult> {
  return checked("attach_session_source", invoke("attach_session_source", { runtime, rootPath }), parseSourceAction);
}

export function detachSessionSource(runtime: SessionRuntime, rootPath: string): Promise<SourceActionResult> {
  return checked("detach_session_source", invoke("detach_session_source", { runtime, rootPath }), parseSourceAction);
}
