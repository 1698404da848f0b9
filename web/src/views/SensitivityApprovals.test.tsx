// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { APPROVAL_REQUESTED_EVENT } from "../bridge/sensitivityApprovals";
import { bridgeAnswering, button, callsOf, click, coreSentence, emitEvent, render, text, texts, unmount } from "../testing/dom";
import { SensitivityApprovals } from "./SensitivityApprovals";
import { localTime } from "./words";

afterEach(unmount);

const STALE =
  "sensitivity_request_stale: the record or skill changed since this request was made; ask the agent to request again";

const UNSEAL = {
  requestId: "sensitivity.0123456789abcdef0123456789abcdef",
  kind: "memory_unseal",
  id: "profile_fact:salary",
  createdAt: "2026-12-29T00:10:00Z",
  requester: "local-cli",
};
const UNMARK = { ...UNSEAL, requestId: "sensitivity.ffff", kind: "skill_unmark", id: "skill.deploy" };

// A queue the bridge answers from, changed by the test as the core would.
function queue(initial: object[]) {
  const state = { pending: [...initial] };
  return state;
}

describe("Sensitivity approvals", () => {
  it("stays closed with nothing pending and opens when the core announces a request", async () => {
    const q = queue([]);
    bridgeAnswering({ list_sensitivity_approval_requests: async () => ({ requests: q.pending }) });
    const container = await render(<SensitivityApprovals />);
    expect(container.querySelector(".sensitivity-approvals")).toBeNull();

    q.pending = [UNSEAL, UNMARK];
    await emitEvent(APPROVAL_REQUESTED_EVENT, { requestId: UNSEAL.requestId });
    expect(text(container, "#sensitivity-approvals-title")).toBe("Sensitivity approvals");
    expect(texts(container, ".approval-request .approval-kind")).toEqual([
      "Unseal a sensitive memory record",
      "Remove a skill's sensitive mark",
    ]);
    expect(texts(container, ".approval-request .approval-item")).toEqual(["profile_fact:salary", "skill.deploy"]);
    expect(text(container, ".approval-request .approval-requester")).toBe("local-cli");
    expect(text(container, ".approval-request .approval-time")).toBe(localTime("2026-12-29T00:10:00Z"));
  });

  it("approves and denies, sending the request's id, and says what was done", async () => {
    const q = queue([UNSEAL, UNMARK]);
    const invoke = bridgeAnswering({
      list_sensitivity_approval_requests: async () => ({ requests: q.pending }),
      decide_sensitivity_approval_request: async (args) => {
        q.pending = q.pending.filter((r) => (r as typeof UNSEAL).requestId !== args.requestId);
        return { requestId: args.requestId, state: args.approve ? "approved" : "denied" };
      },
    });
    const container = await render(<SensitivityApprovals />);
    await click(button(container.querySelector(`[data-request='${UNSEAL.requestId}']`)!, "Approve"));
    await click(button(container.querySelector(`[data-request='${UNMARK.requestId}']`)!, "Deny"));
    expect(callsOf(invoke, "decide_sensitivity_approval_request")).toEqual([
      { requestId: UNSEAL.requestId, approve: true },
      { requestId: UNMARK.requestId, approve: false },
    ]);
    expect(container.querySelector(".approval-request")).toBeNull();
    expect(texts(container, ".approval-outcome .approval-done")).toEqual(["Denied.", "Approved."]);

    await click(button(container, "Dismiss"));
    await click(button(container, "Dismiss"));
    expect(container.querySelector(".sensitivity-approvals")).toBeNull();
  });

  it("shows the stale sentence verbatim once the request is gone from the queue", async () => {
    const q = queue([UNSEAL]);
    bridgeAnswering({
      list_sensitivity_approval_requests: async () => ({ requests: q.pending }),
      decide_sensitivity_approval_request: async () => {
        q.pending = [];
        throw STALE;
      },
    });
    const container = await render(<SensitivityApprovals />);
    await click(button(container, "Approve"));
    expect(container.querySelector(".approval-request")).toBeNull();
    expect(text(container, ".approval-outcome .approval-item")).toBe("profile_fact:salary");
    expect(coreSentence(container, ".approval-outcome .approval-error")).toBe(STALE);
  });

  it("keeps a request whose approval failed, with the reason beside it", async () => {
    bridgeAnswering({
      list_sensitivity_approval_requests: async () => ({ requests: [UNSEAL] }),
      decide_sensitivity_approval_request: async () => {
        throw "memory_unavailable";
      },
    });
    const container = await render(<SensitivityApprovals />);
    await click(button(container, "Approve"));
    expect(text(container, ".approval-request .approval-item")).toBe("profile_fact:salary");
    expect(coreSentence(container, ".approval-request .approval-error")).toBe("memory_unavailable");
    expect(button(container, "Approve").disabled).toBe(false);
  });

  it("says why the queue could not be read after an announcement", async () => {
    bridgeAnswering({
      list_sensitivity_approval_requests: async () => {
        throw "database is locked";
      },
    });
    const container = await render(<SensitivityApprovals />);
    expect(container.querySelector(".sensitivity-approvals")).toBeNull();
    await emitEvent(APPROVAL_REQUESTED_EVENT, { requestId: UNSEAL.requestId });
    expect(coreSentence(container, ".approvals-read-error")).toBe("database is locked");
    expect(button(container, "Try again")).toBeTruthy();
  });
});
