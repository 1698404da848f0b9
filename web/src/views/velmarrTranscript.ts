// A thread's stored events as the rows of its conversation. The core records
// every step a turn takes; a reader wants one row per thing said or done:
// - an answer streams as partial texts of one message id, each holding all
//   the text so far: the newest replaces the earlier ones of its turn (ids
//   are only unique within a turn, so each turn starts afresh);
// - a command starts "Running…" and is finished by the same command again
//   (Codex) or by the next tool result (Claude Code's Bash tool);
// - a tool call is finished by the event of the same call id;
// - a background job's later events replace its earlier ones;
// - "Thinking" stands only until the turn answers or ends.
import type { VelmarrEvent } from "../bridge/velmarr";

// What a command shows while the tool has not reported its output yet.
const RUNNING_OUTPUT = "Running\u2026";

export type TranscriptRow =
  | { readonly type: "event"; readonly key: number; readonly event: VelmarrEvent }
  | { readonly type: "answer"; readonly key: number; readonly event: VelmarrEvent }
  | { readonly type: "thinking"; readonly key: number; readonly event: VelmarrEvent }
  | { readonly type: "failed"; readonly key: number; readonly event: VelmarrEvent }
  | { readonly type: "change"; readonly key: number; readonly event: VelmarrEvent }
  | {
      readonly type: "command" | "tool" | "job";
      readonly key: number;
      readonly start: VelmarrEvent;
      /** The event that finished it; null while it runs. */
      readonly end: VelmarrEvent | null;
    };

type Step = Extract<TranscriptRow, { start: VelmarrEvent }>;

function isRunningCommand(e: VelmarrEvent): boolean {
  return e.exitCode === null && (e.output === null || e.output === RUNNING_OUTPUT);
}

function isToolResult(e: VelmarrEvent): boolean {
  return e.tool === "tool" && e.title === "Tool result";
}

export function transcriptRows(events: readonly VelmarrEvent[]): TranscriptRow[] {
  const rows: TranscriptRow[] = [];
  // Per turn: the row of each answer's message id, and the commands and
  // tool calls still running.
  let answers = new Map<string, number>();
  let openCommands: number[] = [];
  let tools = new Map<string, number>();
  const jobs = new Map<string, number>();
  const finish = (at: number, end: VelmarrEvent) => {
    rows[at] = { ...(rows[at] as Step), end };
  };
  const newTurn = () => {
    answers = new Map();
    openCommands = [];
    tools = new Map();
  };
  for (const e of events) {
    switch (e.kind) {
      case "user_message":
        newTurn();
        rows.push({ type: "event", key: e.seq, event: e });
        break;
      case "assistant_text": {
        const at = e.messageId === null ? undefined : answers.get(e.messageId);
        if (at !== undefined) {
          rows[at] = { type: "answer", key: rows[at]!.key, event: e };
        } else {
          if (e.messageId !== null) answers.set(e.messageId, rows.length);
          rows.push({ type: "answer", key: e.seq, event: e });
        }
        break;
      }
      case "thinking":
        rows.push({ type: "thinking", key: e.seq, event: e });
        break;
      case "command": {
        const same = openCommands.findIndex((i) => (rows[i] as Step).start.command === e.command);
        if (!isRunningCommand(e) && same >= 0) {
          finish(openCommands[same]!, e);
          openCommands.splice(same, 1);
        } else {
          const running = isRunningCommand(e);
          if (running) openCommands.push(rows.length);
          rows.push({ type: "command", key: e.seq, start: e, end: running ? null : e });
        }
        break;
      }
      case "tool_call": {
        const at = e.callId === null ? undefined : tools.get(e.callId);
        if (at !== undefined) {
          finish(at, e);
          tools.delete(e.callId!);
        } else if (isToolResult(e) && openCommands.length > 0) {
          finish(openCommands.shift()!, e);
        } else {
          const running = e.status === "running";
          if (running && e.callId !== null) tools.set(e.callId, rows.length);
          rows.push({ type: "tool", key: e.seq, start: e, end: running ? null : e });
        }
        break;
      }
      case "diff":
        rows.push({ type: "change", key: e.seq, event: e });
        break;
      case "job": {
        const at = e.jobId === null ? undefined : jobs.get(e.jobId);
        if (at !== undefined) {
          rows[at] = { ...(rows[at] as Step), end: e.status === "running" ? null : e };
        } else {
          if (e.jobId !== null) jobs.set(e.jobId, rows.length);
          rows.push({ type: "job", key: e.seq, start: e, end: e.status === "running" ? null : e });
        }
        break;
      }
      case "turn_done":
        // Whatever still runs ended with the turn.
        for (const i of openCommands) finish(i, e);
        for (const i of tools.values()) finish(i, e);
        newTurn();
        rows.push({ type: e.outcome === "error" ? "failed" : "event", key: e.seq, event: e });
        break;
      default:
        rows.push({ type: "event", key: e.seq, event: e });
    }
  }
  // "Thinking" goes once its turn has answered or ended (walking back, an
  // answer or an end is seen before the thinking rows it follows).
  const shown: TranscriptRow[] = [];
  let answered = false;
  for (let i = rows.length - 1; i >= 0; i--) {
    const row = rows[i]!;
    if (row.type === "answer" || row.type === "failed" || (row.type === "event" && row.event.kind === "turn_done")) {
      answered = true;
    } else if (row.type === "event" && row.event.kind === "user_message") {
      answered = false;
    }
    if (row.type === "thinking" && answered) continue;
    shown.push(row);
  }
  return shown.reverse();
}

/** Whole seconds from `from` to `to` (milliseconds), as "12 s" or "3 min 5 s". */
export function elapsedWords(from: number, to: number): string {
  const seconds = Math.max(0, Math.floor((to - from) / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  return `${minutes} min ${seconds % 60} s`;
}
