// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { Plan } from "../bridge/plans";
import { bridgeAnswering, button, callsOf, choose, click, coreSentence, element, render, text, texts, type, unmount } from "../testing/dom";
import { NO_PLANS_SENTENCE, PlansPanel, ReadyPlans } from "./PlansPanel";

const PICKED_ELSEWHERE = "That plan was already picked up by another Coding session.";
const TITLE_REFUSAL = "A plan title must contain 1 to 120 characters.";

function plan(id: string, title: string, status: string, pickedUpBy: string | null = null): Plan {
  return {
    id,
    title,
    body: `Body of ${title}`,
    sourceKind: "velmarr-chat",
    sourceId: "thread-1",
    attachments: [{ id: "a1", kind: "note", name: "n", mimeType: "text/plain", bytesPath: null, inlineData: "x", createdAt: 1 }],
    status,
    createdAt: 1000,
    updatedAt: 2000,
    pickedUpBy,
    pickedUpAt: pickedUpBy === null ? null : 1500,
  };
}

afterEach(unmount);

describe("plans panel", () => {
  it("lists plans in the core's order with status and who picked them up, and deletes by id", async () => {
    let stored = [plan("p2", "Newer", "picked_up", "session-9"), plan("p1", "Older", "draft")];
    const invoke = bridgeAnswering({
      plans_list: async () => stored,
      plans_delete: async (args: Record<string, unknown>) => {
        const planId = args["planId"];
        stored = stored.filter((p) => p.id !== planId);
        return null;
      },
    });
    const container = await render(<PlansPanel />);
    expect(texts(container, ".plan .plan-title")).toEqual(["Newer", "Older"]);
    expect(texts(container, ".plan .plan-status")).toEqual(["Picked up", "Draft"]);
    expect(texts(container, ".plan-picked-up")).toEqual([" · picked up by session-9"]);
    expect(texts(container, ".plan-saved")[0]).toMatch(/^Last saved /);
    await click(button(container, "Delete Newer"));
    expect(callsOf(invoke, "plans_delete")).toEqual([{ planId: "p2" }]);
    expect(texts(container, ".plan .plan-title")).toEqual(["Older"]);
    await click(button(container, "Delete Older"));
    expect(text(container, "#plans-none")).toBe(NO_PLANS_SENTENCE);
  });

  it("saves an edit with the attachments as they came and shows the core's refusal verbatim", async () => {
    const stored = plan("p1", "Older", "draft");
    let answer: () => Promise<unknown> = () => Promise.reject(TITLE_REFUSAL);
    const invoke = bridgeAnswering({
      plans_list: async () => [stored],
      plans_save: () => answer(),
    });
    const container = await render(<PlansPanel />);
    await click(button(container, "Edit Older"));
    await type(element<HTMLInputElement>(container, "#plan-title"), "");
    await click(element(container, "#plan-save"));
    expect(coreSentence(container, "#plan-error")).toBe(TITLE_REFUSAL);
    expect(callsOf(invoke, "plans_save")).toEqual([{ plan: { ...stored, title: "" } }]);

    answer = async () => ({ ...stored, title: "Renamed", status: "ready" });
    await type(element<HTMLInputElement>(container, "#plan-title"), "Renamed");
    const status = element<HTMLSelectElement>(container, "#plan-status");
    await choose(status, "ready");
    await click(element(container, "#plan-save"));
    expect(callsOf(invoke, "plans_save")[1]).toEqual({ plan: { ...stored, title: "Renamed", status: "ready" } });
    expect(container.querySelector("#plan-form")).toBeNull();
  });
});

describe("ready plans of a session window", () => {
  it("offers only ready plans and shows the refusal when another session was first", async () => {
    const invoke = bridgeAnswering({
      plans_list: async () => [plan("p1", "Ready one", "ready"), plan("p2", "Draft one", "draft")],
      plans_mark_picked_up: () => Promise.reject(PICKED_ELSEWHERE),
    });
    const container = await render(<ReadyPlans sessionId="session-2" />);
    expect(texts(container, ".ready-plan .plan-title")).toEqual(["Ready one"]);
    await click(button(container, "Pick up Ready one"));
    expect(callsOf(invoke, "plans_mark_picked_up")).toEqual([{ planId: "p1", codingSessionId: "session-2" }]);
    expect(coreSentence(container, "#pick-up-error")).toBe(PICKED_ELSEWHERE);
  });
});
