// Pages of one conversation joined into what the chat shows. Messages are
// only ever added after the newest, so a page's place is fixed by how many
// messages come before it (`olderMessages`): two pages join where the newer
// one starts, without a message twice or one left out. Showing another
// version changes the line itself; pages that disagree where they overlap
// are not joined.
import type { RuvekConversation } from "../../bridge/ruvek";

/**
 * `older` and `newer` joined: `older`'s messages before the place `newer`
 * starts, with their runs and tool calls, then all of `newer`. When `newer`
 * starts after `older` ends (a gap between them), `newer` alone.
 */
export function joinPages(older: RuvekConversation, newer: RuvekConversation): RuvekConversation {
  const olderEnd = older.olderMessages + older.messages.length;
  if (newer.olderMessages > olderEnd || newer.olderMessages <= older.olderMessages) return newer;
  // Where the two overlap they show the same line; a message of another
  // there (another version shown since) means the older one is out of date.
  const first = newer.messages[0];
  const there = older.messages[newer.olderMessages - older.olderMessages];
  if (first !== undefined && there !== undefined && there.messageId !== first.messageId) return newer;
  const kept = older.messages.slice(0, newer.olderMessages - older.olderMessages);
  const keptIds = new Set(kept.map((m) => m.messageId));
  const newerRuns = new Set(newer.runs.map((r) => r.runId));
  const runs = older.runs.filter((r) => keptIds.has(r.requesterMessageId) && !newerRuns.has(r.runId));
  const keptRuns = new Set(runs.map((r) => r.runId));
  const newerCalls = new Set(newer.toolCalls.map((c) => c.toolCallId));
  const toolCalls = older.toolCalls.filter((c) => keptRuns.has(c.runId) && !newerCalls.has(c.toolCallId));
  return {
    summary: newer.summary,
    messages: [...kept, ...newer.messages],
    runs: [...runs, ...newer.runs],
    toolCalls: [...toolCalls, ...newer.toolCalls],
    olderMessages: older.olderMessages,
    versions: [...older.versions.filter((v) => keptIds.has(v.messageId)), ...newer.versions],
    // The settings are the conversation's as read last.
    knowledge: newer.knowledge,
    given: [...older.given.filter((g) => keptRuns.has(g.runId)), ...newer.given],
  };
}

/** How many turns (user messages) the view holds: what reading it again asks for. */
export function turnsIn(conversation: RuvekConversation, atLeast: number): number {
  return Math.max(atLeast, conversation.messages.filter((m) => m.role === "user").length);
}
