// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, callsOf, choose, click, element, render, text, type, unmount } from "../testing/dom";
import { WorkEventPanel } from "./WorkEventPanel";

afterEach(unmount);

function snapshot(overrides: Record<string, unknown> = {}) {
  return {
    ownerAccountRef: "account.7",
    workId: "w-1",
    lifecycle: "never_started",
    evidence: "unverified",
    observation: "observed",
    interruptRequested: false,
    interruptAcknowledged: false,
    lastLocalSequence: 0,
    lastEventId: null,
    terminalReceipt: null,
    ...overrides,
  };
}

function outcome(inserted: boolean, event: Record<string, unknown>, snap: Record<string, unknown>) {
  return {
    inserted,
    event: {
      ownerAccountRef: "account.7",
      workId: "w-1",
      eventId: "zurirorer.event.e",
      idempotencyKey: "k",
      localSequence: 2,
      occurredAt: "t",
      receivedAt: "t",
      event,
      authorityKind: "runtime_observer",
      authorityId: "talix-desktop",
      redactionCount: 1,
      terminalReceipt: null,
    },
    snapshot: snapshot(snap),
  };
}

const RECEIPT = {
  receiptId: "zurirorer.terminal-receipt.abc",
  eventId: "zurirorer.event.e",
  workId: "w-1",
  localSequence: 2,
  outcome: "succeeded",
  summary: "deployed; [REDACTED]",
  proof: null,
  proofHash: "h",
  redactionCount: 1,
};

describe("work events", () => {
  it("reuses the key of an attempt whose reply was lost and shows the replayed event as already recorded", async () => {
    let attempt = 0;
    const invoke = bridgeAnswering({
      append_zurirorer_work_event: async (args) => {
        attempt += 1;
        if (attempt === 1) throw "The reply was lost.";
        const body = (args.request as { event: Record<string, unknown> }).event;
        return outcome(attempt === 2 ? false : true, { ...body, summary: "deployed; [REDACTED]", proof: null }, {
          lifecycle: "succeeded",
          evidence: "claimed",
          lastLocalSequence: 2,
          lastEventId: "zurirorer.event.e",
          terminalReceipt: RECEIPT,
        });
      },
    });
    const container = await render(<WorkEventPanel workId="w-1" />);
    await choose(element(container, ".work-kind"), "terminal_reported");
    await choose(element(container, ".work-outcome"), "succeeded");
    await type(element(container, ".work-text"), "deployed; password=hunter2");
    await click(element(container, ".work-record-send"));
    expect(text(container, ".work-error")).toContain("The reply was lost.");
    await click(element(container, ".work-record-send"));
    expect(text(container, ".work-recorded-status")).toBe("Already recorded");
    expect(text(container, ".work-recorded-redactions")).toBe("1 redacted");
    expect(text(container, ".work-recorded-text")).toBe("deployed; [REDACTED]");
    expect(text(container, ".work-lifecycle")).toBe("Succeeded");
    expect(text(container, ".work-receipt-outcome")).toBe("Succeeded");
    expect(text(container, ".work-receipt-id")).toBe("zurirorer.terminal-receipt.abc");
    // After an answer the next attempt is a new event with a key of its own.
    await click(element(container, ".work-record-send"));
    expect(text(container, ".work-recorded-status")).toBe("Recorded");
    const calls = callsOf(invoke, "append_zurirorer_work_event").map(
      (args) => args.request as { idempotencyKey: string; event: unknown; actorId: string; workId: string },
    );
    const keys = calls.map((call) => call.idempotencyKey);
    expect(keys).toHaveLength(3);
    expect(keys[1]).toBe(keys[0]);
    expect(keys[2]).not.toBe(keys[1]);
    expect(calls.map((call) => call.event)[0]).toEqual({
      type: "terminal_reported",
      outcome: "succeeded",
      summary: "deployed; password=hunter2",
    });
    expect(calls.map((call) => [call.workId, call.actorId])[0]).toEqual(["w-1", "talix-desktop"]);
  });

  it("sends only the fields of the chosen kind and a changed event under a new key", async () => {
    const invoke = bridgeAnswering({
      append_zurirorer_work_event: async () => {
        throw "Not now.";
      },
      read_zurirorer_work_snapshot: async () => snapshot({ interruptRequested: true, lastLocalSequence: 4 }),
    });
    const container = await render(<WorkEventPanel workId="w-1" />);
    await click(element(container, ".work-show-snapshot"));
    expect(text(container, ".work-interrupt")).toBe("requested");
    expect(text(container, ".work-last-sequence")).toBe("4");
    expect(text(container, ".work-lifecycle")).toBe("NeverStarted");
    await click(element(container, ".work-record-send"));
    await choose(element(container, ".work-kind"), "evidence_verdict");
    await type(element(container, ".work-claim-id"), "zurirorer.event.c");
    await type(element(container, ".work-text"), "checked");
    await click(element(container, ".work-record-send"));
    const calls = callsOf(invoke, "append_zurirorer_work_event").map(
      (args) => args.request as { idempotencyKey: string; event: unknown },
    );
    const events = calls.map((call) => call.event);
    const keys = calls.map((call) => call.idempotencyKey);
    expect(events[0]).toEqual({ type: "lifecycle_observed", state: "active" });
    expect(events[1]).toEqual({
      type: "evidence_verdict",
      verdict: "verified",
      claim_event_id: "zurirorer.event.c",
      summary: "checked",
    });
    expect(keys[1]).not.toBe(keys[0]);
  });
});
