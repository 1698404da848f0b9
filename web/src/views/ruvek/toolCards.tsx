// Tool calls as the user reads them: one card per call with the tool's name,
// a short summary of its arguments and the text of its result, the raw JSON
// under "Details". Also the conversation list's preview line, as plain text.
import type { RuvekMessage, RuvekToolCall } from "../../bridge/ruvek";

const SHORT_VALUE = 40;
const RESULT_LENGTH = 600;
export const PREVIEW_LENGTH = 80;

function cut(text: string, length: number): string {
  const characters = [...text];
  return characters.length <= length ? text : `${characters.slice(0, length - 1).join("")}…`;
}

/** A value cut to `length`; a path keeps its end, where the file's name is. */
function cutValue(text: string, length: number): string {
  const characters = [...text];
  if (characters.length <= length || !/^[/~]/.test(text)) return cut(text, length);
  return `…${characters.slice(characters.length - (length - 1)).join("")}`;
}

function parsed(raw: unknown): unknown {
  if (typeof raw !== "string") return raw;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

// Members that say how a call went, not what it gave: left out of a summary.
const BOOKKEEPING_MEMBERS: ReadonlySet<string> = new Set(["isError", "ok", "serverId", "toolName", "callId"]);

/** Up to three "key: value" pairs of an object's plain members, or null when it has none. */
function pairs(value: unknown): string | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const parts: string[] = [];
  for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
    if (BOOKKEEPING_MEMBERS.has(key)) continue;
    if (typeof item === "string" || typeof item === "number" || typeof item === "boolean") {
      parts.push(`${key}: ${cutValue(String(item).replace(/\s+/g, " ").trim(), SHORT_VALUE)}`);
    }
    if (parts.length === 3) break;
  }
  return parts.length > 0 ? parts.join(", ") : null;
}

/** A tool result in one short readable line; the raw text goes under "Details". */
export function toolResultSummary(raw: string): string {
  const found = pairs(parsed(raw));
  if (found !== null) return found;
  return cut(raw.replace(/\s+/g, " ").trim(), 100);
}

/** A call's arguments in one short line (a JSON text or a value). */
export function toolArgsSummary(args: unknown): string {
  const value = parsed(args);
  const found = pairs(value);
  if (found !== null) return found;
  if (value === null || value === undefined) return typeof args === "string" ? cut(args.replace(/\s+/g, " ").trim(), 100) : "";
  if (typeof value === "object" && Object.keys(value).length === 0) return "";
  return cut(JSON.stringify(value), 100);
}

// The members a tool's output keeps its readable text under.
const TEXT_MEMBERS = ["text", "content", "output", "stdout", "result", "message", "summary"];

/**
 * The readable text inside a tool's output: a text, the text parts of an MCP
 * content list ([{"type":"text","text":…}]), or the same under one of the
 * members outputs keep their text in, two levels deep at most.
 */
function outputText(value: unknown, depth: number): string | null {
  if (typeof value === "string") return value.trim() !== "" ? value : null;
  if (Array.isArray(value)) {
    const texts = value.flatMap((part) => {
      if (typeof part === "string") return [part];
      if (part !== null && typeof part === "object" && typeof (part as { text?: unknown }).text === "string")
        return [(part as { text: string }).text];
      return [];
    });
    const joined = texts.join("\n").trim();
    return joined !== "" ? joined : null;
  }
  if (value !== null && typeof value === "object" && depth < 2) {
    for (const member of TEXT_MEMBERS) {
      const found = outputText((value as Record<string, unknown>)[member], depth + 1);
      if (found !== null) return found;
    }
  }
  return null;
}

/** What a tool answered, as text to read: the output's own text where it has one. */
export function toolResultText(raw: unknown): string {
  const value = parsed(raw);
  const text = outputText(value, 0);
  if (text !== null) return cut(text, RESULT_LENGTH);
  if (value === undefined) return typeof raw === "string" ? cut(raw, RESULT_LENGTH) : "";
  return toolResultSummary(JSON.stringify(value));
}

function rawJson(value: unknown): string {
  const v = parsed(value);
  if (v === undefined) return String(value);
  return JSON.stringify(v, null, 2);
}

/** The provider call id a tool message answers, from its metadata. */
export function answeredCallId(message: RuvekMessage): string | null {
  const m = message.metadata;
  if (m === null || typeof m !== "object") return null;
  const meta = m as Record<string, unknown>;
  const id = typeof meta.providerToolCallId === "string" ? meta.providerToolCallId : meta.providerCallId;
  return typeof id === "string" && id.trim() !== "" ? id.trim() : null;
}

/** Whether an assistant message has nothing to read (a reply that only asked for tools). */
export function isEmptyAssistantMessage(message: RuvekMessage): boolean {
  return message.role === "assistant" && message.content.trim() === "";
}

const CALL_STATUS: Readonly<Record<string, string>> = {
  pending: "waiting",
  blocked: "waiting for a decision",
  completed: "done",
  failed: "failed",
  cancelled: "stopped",
};

export interface ToolCardFacts {
  readonly name: string;
  readonly args: unknown;
  readonly result: string | null;
  readonly status: string | null;
  readonly error: string | null;
}

/** One tool call as a card. */
export function ToolCard({ facts, id }: { facts: ToolCardFacts; id?: string }) {
  const summary = toolArgsSummary(facts.args);
  const result = facts.result === null ? "" : toolResultText(facts.result);
  return (
    <div className="ruvek-tool-card" data-tool-call-id={id} data-status={facts.status ?? undefined}>
      <div className="ruvek-tool-card-head">
        <span className="ruvek-tool-name">{facts.name}</span>
        {facts.status !== null && <span className="ruvek-tool-status">{CALL_STATUS[facts.status] ?? facts.status}</span>}
      </div>
      {summary !== "" && <p className="ruvek-tool-args">{summary}</p>}
      {result !== "" && <p className="ruvek-tool-result">{result}</p>}
      {/* A staged call's result already says why it waits; its error repeats it. */}
      {facts.error !== null && !result.includes(facts.error) && <p className="ruvek-tool-error">{facts.error}</p>}
      <details className="ruvek-details">
        <summary>Details</summary>
        <p className="ruvek-tool-raw-label">Arguments</p>
        <pre className="ruvek-tool-raw">{rawJson(facts.args)}</pre>
        {facts.result !== null && (
          <>
            <p className="ruvek-tool-raw-label">Result</p>
            <pre className="ruvek-tool-raw">{rawJson(facts.result)}</pre>
          </>
        )}
      </details>
    </div>
  );
}

/** The card of a stored call, with the text of the tool message that answered it. */
export function storedCallFacts(call: RuvekToolCall | undefined, message: RuvekMessage | undefined): ToolCardFacts {
  const output = message !== undefined ? message.content : call?.output === null || call?.output === undefined ? null : call.output;
  return {
    name: call?.toolId ?? "Tool result",
    args: call?.arguments ?? null,
    result: output === null ? null : typeof output === "string" ? output : JSON.stringify(output),
    status: call?.status ?? null,
    error: call?.errorMessage ?? null,
  };
}

/**
 * A conversation's last message as one line of plain text: Markdown marks
 * dropped, white space folded, cut with an ellipsis.
 */
export function plainPreview(text: string, length = PREVIEW_LENGTH): string {
  // A tool's answer is stored as JSON: the preview reads its text, not its braces.
  const trimmed = text.trim();
  const structured = /^[[{]/.test(trimmed) && parsed(trimmed) !== undefined;
  const plain = (structured ? toolResultText(trimmed) : text)
    .replace(/```[^\n]*\n?/g, " ")
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}(#{1,6}|>|[-*+]|\d+[.)])\s+/gm, "")
    .replace(/^\s*\|?[\s:|-]+\|[\s:|-]*$/gm, " ")
    .replace(/\|/g, " ")
    .replace(/(\*\*|__|~~|`)/g, "")
    .replace(/(^|\s)[*_](\S)/g, "$1$2")
    .replace(/(\S)[*_](?=\s|$|[.,;:!?])/g, "$1")
    .replace(/<[^>]+>/g, "")
    .replace(/\s+/g, " ")
    .trim();
  return cut(plain, length);
}
