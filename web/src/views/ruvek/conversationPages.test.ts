import { describe, expect, it } from "vitest";
import type { RuvekConversation, RuvekMessage, RuvekRun, RuvekToolCall } from "../../bridge/ruvek";
import { conversation, message, run } from "../../testing/ruvek";
import { joinPages, turnsIn } from "./conversationPages";

// Turn i is the user message u<i>, its run r<i> with one tool call, and the answer a<i>.
const turn = (i: number) => [
  message({ messageId: `u${i}`, role: "user" }) as RuvekMessage,
  message({ messageId: `a${i}`, role: "assistant", runId: `r${i}` }) as RuvekMessage,
];
/** Turns `from` to `to` (exclusive) as a page, two messages a turn. */
function page(from: number, to: number, runStatus = "completed"): RuvekConversation {
  const turns = Array.from({ length: to - from }, (_, k) => from + k);
  const view = conversation({
    messages: turns.flatMap(turn),
    runs: turns.map((i) => run({ runId: `r${i}`, requesterMessageId: `u${i}`, status: runStatus }) as RuvekRun),
    toolCalls: turns.map((i) => ({ toolCallId: `c${i}`, runId: `r${i}` }) as RuvekToolCall),
  });
  return { ...view, olderMessages: 2 * from };
}
const ids = (c: RuvekConversation) => c.messages.map((m) => m.messageId);

describe("joining pages of a conversation", () => {
  it.each([
    ["an earlier page just before the shown ones", page(0, 2), page(2, 5), 0, 5],
    ["a newer read that overlaps what is shown", page(1, 4), page(3, 6, "running"), 1, 6],
    ["a newer read of everything shown and more", page(2, 4), page(1, 6), 1, 6],
  ])("%s: every message, run and tool call once, in order", (_, older, newer, first, end) => {
    const joined = joinPages(older, newer);
    const turns = Array.from({ length: end - first }, (_, k) => first + k);
    expect(ids(joined)).toEqual(turns.flatMap((i) => [`u${i}`, `a${i}`]));
    expect(joined.runs.map((r) => r.runId)).toEqual(turns.map((i) => `r${i}`));
    expect(joined.toolCalls.map((c) => c.toolCallId)).toEqual(turns.map((i) => `c${i}`));
    expect(joined.olderMessages).toBe(2 * first);
    // Where both hold a run, the newer read's state of it wins.
    for (const r of newer.runs) expect(joined.runs.find((j) => j.runId === r.runId)).toBe(r);
  });

  it("keeps only the newer read when a gap lies between them", () => {
    const joined = joinPages(page(0, 2), page(3, 5));
    expect(ids(joined)).toEqual(["u3", "a3", "u4", "a4"]);
    expect(joined.olderMessages).toBe(6);
  });

  it("keeps only the newer read when the two disagree where they overlap (another version shown since)", () => {
    const older = page(0, 4);
    const other = { ...page(2, 5), messages: [message({ messageId: "u2b", role: "user" }) as RuvekMessage, ...page(2, 5).messages.slice(1)] };
    const joined = joinPages(older, other);
    expect(ids(joined)).toEqual(["u2b", "a2", "u3", "a3", "u4", "a4"]);
    expect(joined.olderMessages).toBe(4);
  });

  it("counts the turns shown, never fewer than a page", () => {
    expect(turnsIn(page(0, 30), 25)).toBe(30);
    expect(turnsIn(page(0, 3), 25)).toBe(25);
  });
});
