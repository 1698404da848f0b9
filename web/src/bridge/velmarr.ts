// Typed helpers for Velmarr's thread commands: threads, their queues, jobs,
// conversation pages, attachments and project discovery. Each reply is
// checked for the parts the Velmarr area reads.
import {
  integer,
  list,
  listOf,
  optionalInteger,
  optionalText,
  record,
  text,
  flag,
  type Fields,
} from "./shape";
import { invoke } from "./talix";

export interface VelmarrThread {
  readonly id: string;
  readonly title: string;
  readonly projectPath: string;
  readonly sourceHost: string | null;
  readonly runtime: string;
  readonly modelId: string;
  readonly status: string;
  readonly updatedAt: number;
  readonly archivedAt: number | null;
  readonly lastLine: string | null;
  readonly queuedCount: number;
  readonly workOrderCount: number;
  readonly backgroundJobCount: number;
}

export interface VelmarrAttachment {
  readonly id: string;
  readonly name: string;
  readonly path: string;
  readonly kind: string;
  readonly mediaType: string | null;
  readonly sizeBytes: number | null;
}

export interface VelmarrQueuedTurn {
  readonly requestId: string;
  readonly text: string;
  readonly attachments: readonly VelmarrAttachment[];
  readonly workOrderMode: string | null;
}

export interface VelmarrJob {
  readonly id: string;
  readonly label: string;
  readonly command: string;
  readonly status: string;
  readonly exitCode: number | null;
}

/**
 * One conversation event: its kind, the text it shows, if any, and the parts
 * the thread view reads of the kinds that carry them. A partial answer
 * (`streaming`) is replaced by the next text of the same `messageId`.
 */
export interface VelmarrEvent {
  readonly seq: number;
  readonly kind: string;
  readonly text: string;
  /** When the core recorded it, in milliseconds since the epoch. */
  readonly at: number | null;
  readonly messageId: string | null;
  readonly streaming: boolean;
  readonly requestId: string | null;
  /** A command's line, a tool call's id, name, title and status. */
  readonly command: string | null;
  readonly callId: string | null;
  readonly tool: string | null;
  readonly title: string | null;
  readonly status: string | null;
  /** A command's or tool's output, a tool call's argument summary, a job's log tail. */
  readonly output: string | null;
  readonly detail: string | null;
  readonly exitCode: number | null;
  /** A change: the file, its unified diff and counts. */
  readonly file: string | null;
  readonly unified: string | null;
  readonly additions: number | null;
  readonly deletions: number | null;
  /** A background job's id and how long it ran. */
  readonly jobId: string | null;
  readonly durationMs: number | null;
  /** A turn's end: "ok", "error" or "interrupted". */
  readonly outcome: string | null;
}

/** The event every window hears when a session has new events: `sessionId` and its newest `seq`. */
export const SESSION_EVENTS_EVENT = "velmarr://session-events";

export interface SessionEventsNotice {
  readonly sessionId: string;
  readonly seq: number;
}

/** A session-events notice, or null for a payload of another shape. */
export function sessionEventsNotice(payload: unknown): SessionEventsNotice | null {
  if (typeof payload !== "object" || payload === null) return null;
  const o = payload as Fields;
  if (typeof o.sessionId !== "string" || typeof o.seq !== "number" || !Number.isInteger(o.seq)) return null;
  return { sessionId: o.sessionId, seq: o.seq };
}

export interface VelmarrTranscriptPage {
  readonly events: readonly VelmarrEvent[];
  readonly hasEarlier: boolean;
  /** Where the agent's active prompt context starts; null while all of it fits. */
  readonly activeContextStartSeq: number | null;
}

export interface VelmarrProject {
  readonly name: string;
  readonly path: string;
}

function thread(value: unknown, where: string): VelmarrThread {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    title: text(o, "title", where),
    projectPath: text(o, "projectPath", where),
    sourceHost: optionalText(o, "sourceHost", where),
    runtime: text(o, "runtime", where),
    modelId: text(o, "modelId", where),
    status: text(o, "status", where),
    updatedAt: integer(o, "updatedAt", where),
    archivedAt: optionalInteger(o, "archivedAt", where),
    lastLine: optionalText(o, "lastLine", where),
    queuedCount: integer(o, "queuedCount", where),
    workOrderCount: integer(o, "workOrderCount", where),
    backgroundJobCount: integer(o, "backgroundJobCount", where),
  };
}

function attachment(value: unknown, where: string): VelmarrAttachment {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    name: text(o, "name", where),
    path: text(o, "path", where),
    kind: text(o, "kind", where),
    mediaType: optionalText(o, "mediaType", where),
    sizeBytes: optionalInteger(o, "sizeBytes", where),
  };
}

function queuedTurn(value: unknown, where: string): VelmarrQueuedTurn {
  const o = record(value, where);
  return {
    requestId: text(o, "requestId", where),
    text: text(o, "text", where),
    attachments: list(o, "attachments", where, attachment),
    workOrderMode: optionalText(o, "workOrderMode", where),
  };
}

function job(value: unknown, where: string): VelmarrJob {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    label: text(o, "label", where),
    command: text(o, "command", where),
    status: text(o, "status", where),
    exitCode: optionalInteger(o, "exitCode", where),
  };
}

// The words an event shows: its text, message, summary, label or (a
// resource-pressure note) reason, whichever it carries; always shown as
// text, never as markup.
function eventText(o: Fields): string {
  for (const key of ["text", "message", "summary", "label", "delta", "reason"]) {
    const v = o[key];
    if (typeof v === "string") return v;
  }
  return "";
}

// A member as the view reads it: a value of another type counts as absent,
// so an event written by an older version still shows.
function loose(o: Fields, key: string): string | null {
  const v = o[key];
  return typeof v === "string" ? v : null;
}

function looseInteger(o: Fields, key: string): number | null {
  const v = o[key];
  return typeof v === "number" && Number.isInteger(v) ? v : null;
}

function event(value: unknown, where: string): VelmarrEvent {
  const o = record(value, where);
  const kind = typeof o.kind === "string" ? o.kind : "event";
  return {
    seq: integer(o, "seq", where),
    kind,
    text: eventText(o),
    at: looseInteger(o, "at"),
    messageId: loose(o, "messageId"),
    streaming: o.streaming === true,
    requestId: loose(o, "requestId"),
    command: loose(o, "command"),
    callId: loose(o, "callId"),
    tool: loose(o, "tool"),
    title: loose(o, "title"),
    status: loose(o, "status"),
    output: kind === "job" ? loose(o, "logTail") : loose(o, "output"),
    detail: loose(o, "detail"),
    exitCode: looseInteger(o, "exitCode"),
    file: loose(o, "file"),
    unified: loose(o, "unified"),
    additions: looseInteger(o, "additions"),
    deletions: looseInteger(o, "deletions"),
    jobId: loose(o, "jobId"),
    durationMs: looseInteger(o, "durationMs"),
    outcome: loose(o, "outcome"),
  };
}

export async function listThreads(): Promise<VelmarrThread[]> {
  return listOf(await invoke("velmarr_list_sessions"), "velmarr_list_sessions", thread);
}

export interface NewThread {
  readonly projectPath: string;
  readonly sourceHost: string | null;
  readonly title: string | null;
}

export async function createThread(input: NewThread): Promise<VelmarrThread> {
  return thread(
    await invoke("velmarr_create_session", {
      projectPath: input.projectPath,
      sourceHost: input.sourceHost,
      localPath: null,
      title: input.title,
    }),
    "velmarr_create_session",
  );
}

export async function renameThread(sessionId: string, title: string): Promise<VelmarrThread> {
  return thread(await invoke("velmarr_rename_session", { sessionId, title }), "velmarr_rename_session");
}

export async function setThreadArchived(sessionId: string, archived: boolean): Promise<VelmarrThread> {
  return thread(await invoke("velmarr_set_session_archived", { sessionId, archived }), "velmarr_set_session_archived");
}

export async function deleteThread(sessionId: string): Promise<void> {
  await invoke("velmarr_delete_session", { sessionId });
}

export async function transcriptPage(sessionId: string, beforeSeq: number | null): Promise<VelmarrTranscriptPage> {
  const o = record(
    await invoke("velmarr_transcript_page", beforeSeq === null ? { sessionId } : { sessionId, beforeSeq }),
    "velmarr_transcript_page",
  );
  return {
    events: list(o, "events", "velmarr_transcript_page", event),
    hasEarlier: flag(o, "hasEarlier", "velmarr_transcript_page"),
    activeContextStartSeq: optionalInteger(o, "activeContextStartSeq", "velmarr_transcript_page"),
  };
}

export async function listQueuedTurns(sessionId: string): Promise<VelmarrQueuedTurn[]> {
  return listOf(await invoke("velmarr_list_queued_turns", { sessionId }), "velmarr_list_queued_turns", queuedTurn);
}

export async function updateQueuedTurn(sessionId: string, requestId: string, value: string): Promise<void> {
  await invoke("velmarr_update_queued_turn", { sessionId, requestId, text: value });
}

export async function deleteQueuedTurn(sessionId: string, requestId: string): Promise<void> {
  await invoke("velmarr_delete_queued_turn", { sessionId, requestId });
}

export async function listJobs(sessionId: string): Promise<VelmarrJob[]> {
  return listOf(await invoke("velmarr_list_background_jobs", { sessionId }), "velmarr_list_background_jobs", job);
}

export async function discoverProjects(sourceHost: string): Promise<{ host: string; projects: VelmarrProject[] }> {
  const o = record(await invoke("velmarr_discover_projects", { sourceHost }), "velmarr_discover_projects");
  return {
    host: text(o, "host", "velmarr_discover_projects"),
    projects: list(o, "projects", "velmarr_discover_projects", (v, w) => {
      const p = record(v, w);
      return { name: text(p, "name", w), path: text(p, "path", w) };
    }),
  };
}

/** The largest chunk the core takes in one call. */
export const CHUNK_BYTES = 4 * 1024 * 1024;

/**
 * Sends pasted bytes to the core in order, one chunk per call, and gives the
 * staged attachment. `progress` hears the bytes sent so far.
 */
export async function stagePasted(
  uploadId: string,
  name: string,
  mediaType: string | null,
  bytes: Uint8Array,
  progress: (sent: number) => void,
  chunkBytes: number = CHUNK_BYTES,
): Promise<VelmarrAttachment> {
  let offset = 0;
  for (;;) {
    const end = Math.min(offset + chunkBytes, bytes.length);
    const done = end === bytes.length;
    const answer = await invoke("velmarr_stage_attachment_chunk", {
      uploadId,
      name,
      mediaType,
      offset,
      bytes: Array.from(bytes.subarray(offset, end)),
      done,
    });
    offset = end;
    progress(offset);
    if (done) return attachment(answer, "velmarr_stage_attachment_chunk");
  }
}

export async function attachmentPreview(path: string): Promise<string | null> {
  const answer = await invoke("velmarr_attachment_preview", { path });
  return typeof answer === "string" && answer.startsWith("data:image/") ? answer : null;
}

/** What a submission came to: "started", "queued", "steered" or "duplicate". */
export interface VelmarrSubmission {
  readonly requestId: string;
  readonly status: string;
  readonly queuedCount: number;
}

/** Sends one message under `requestId` (a new UUID per send), to queue or to steer. */
export async function submitTurn(
  sessionId: string,
  message: string,
  attachments: readonly VelmarrAttachment[],
  disposition: "queue" | "steer",
  requestId: string,
): Promise<VelmarrSubmission> {
  const where = "velmarr_submit_turn";
  // Members without a value are left out, as the core writes them.
  const sent = attachments.map((a) => Object.fromEntries(Object.entries(a).filter(([, v]) => v !== null)));
  const o = record(await invoke(where, { sessionId, text: message, attachments: sent, disposition, requestId }), where);
  return { requestId: text(o, "requestId", where), status: text(o, "status", where), queuedCount: integer(o, "queuedCount", where) };
}

/** The events after `afterSeq`, oldest first. */
export async function eventsAfter(sessionId: string, afterSeq: number): Promise<VelmarrEvent[]> {
  return listOf(await invoke("velmarr_events", { sessionId, afterSeq }), "velmarr_events", event);
}

/** Stops the thread's turn, or the background jobs it rests on. */
export async function interruptThread(sessionId: string): Promise<void> {
  await invoke("velmarr_interrupt", { sessionId });
}

export async function cancelJob(sessionId: string, jobId: string): Promise<void> {
  await invoke("velmarr_cancel_background_job", { sessionId, jobId });
}

/** How much room this computer has for a run and for a background job. */
export interface VelmarrHeadroom {
  readonly ok: boolean;
  readonly strained: boolean;
  readonly detail: string;
}

export async function readHeadroom(): Promise<VelmarrHeadroom> {
  const where = "velmarr_system_headroom";
  const o = record(await invoke(where), where);
  return { ok: flag(o, "ok", where), strained: flag(o, "strained", where), detail: text(o, "detail", where) };
}

/** Opens the thread in a window of its own, or brings that window forward. */
export async function openThreadWindow(sessionId: string): Promise<"opened" | "focused"> {
  const where = "velmarr_open_session_window";
  const o = record(await invoke(where, { sessionId }), where);
  const action = text(o, "action", where);
  return action === "focused" ? "focused" : "opened";
}
