// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, render, settle, text, texts, type, unmount } from "../testing/dom";
import { VelmarrStatusHud } from "./VelmarrStatusHud";
import { VelmarrWorkOrders } from "./VelmarrWorkOrders";

afterEach(unmount);

const CONNECTIONS = [
  { runtime: "claude-code", label: "Claude Code", installed: true, authenticated: true },
  { runtime: "codex", label: "Codex", installed: true, authenticated: false },
  { runtime: "grok-cli", label: "Grok CLI", installed: false, authenticated: false },
];

function status(delegate: boolean, extra: Record<string, unknown> = {}) {
  return {
    online: true,
    hud: "listening",
    activeModelId: "claude-fable-5",
    connections: CONNECTIONS,
    delegate: { enabled: delegate, readyRuntimeCount: 1, routingSummary: "Delegate routes to Claude Code." },
    ...extra,
  };
}

const ORDER = {
  id: "o-1",
  sessionId: "ses-1",
  mode: "emerge",
  status: "completed",
  instruction: "<b>compare</b>",
  modelId: "claude-fable-5",
  createdAt: 1000,
  updatedAt: 2000,
  completedAt: 3000,
  summary: "Turn complete",
};

describe("Velmarr work orders", () => {
  it("submits an order under a new request id and lists orders as text", async () => {
    const orders: unknown[] = [];
    const invoke = bridgeAnswering({
      velmarr_status: async () => status(true),
      velmarr_list_work_orders: async () => orders,
      velmarr_submit_work_order: async (args) => {
        orders.push({ ...ORDER, id: args.requestId, mode: args.mode, status: "queued", completedAt: undefined, summary: undefined });
        return { requestId: args.requestId, status: "queued", queuedCount: 2 };
      },
    });
    const container = await render(<VelmarrWorkOrders sessionId="ses-1" attachments={[]} version={0} onSubmitted={() => {}} />);
    await settle();
    expect(text(container, "#velmarr-work-orders-empty")).toBe("No work orders.");
    await click(element<HTMLInputElement>(container, "#velmarr-work-order-delegate"));
    await type(element<HTMLTextAreaElement>(container, "#velmarr-work-order-instruction"), "audit");
    await click(button(container, "Submit work order"));
    await click(element<HTMLInputElement>(container, "#velmarr-work-order-vantra"));
    await type(element<HTMLTextAreaElement>(container, "#velmarr-work-order-instruction"), "compare");
    await click(button(container, "Submit work order"));
    const calls = callsOf(invoke, "velmarr_submit_work_order");
    expect(calls.map((c) => [c.mode, c.instruction, c.sessionId])).toEqual([
      ["delegate", "audit", "ses-1"],
      ["vantra", "compare", "ses-1"],
    ]);
    const [first, second] = calls.map((c) => c.requestId);
    expect(first).toMatch(/^[0-9a-f-]{36}$/);
    expect(first).not.toBe(second);
    expect(text(container, "#velmarr-work-order-result")).toBe("queued");
    expect(texts(container, ".velmarr-work-order-mode")).toEqual(["Delegate", "Vantra"]);
    expect(texts(container, ".velmarr-work-order-status")).toEqual(["queued", "queued"]);
  });

  it("is closed while delegation is off and shows stored orders with summary and times", async () => {
    bridgeAnswering({
      velmarr_status: async () => status(false),
      velmarr_list_work_orders: async () => [ORDER],
    });
    const container = await render(<VelmarrWorkOrders sessionId="ses-1" attachments={[]} version={0} onSubmitted={() => {}} />);
    await settle();
    expect(element<HTMLFieldSetElement>(container, "#velmarr-work-order-form fieldset").disabled).toBe(true);
    expect(text(container, "#velmarr-work-order-closed")).toBe("Switch on delegation to submit work orders.");
    expect(texts(container, ".velmarr-work-order-mode")).toEqual(["Vantra"]);
    expect(text(container, ".velmarr-work-order-instruction")).toBe("<b>compare</b>");
    expect(container.querySelector("b")).toBeNull();
    expect(text(container, ".velmarr-work-order-summary")).toBe(" — Turn complete");
    expect(text(container, ".velmarr-work-order-times")).toContain("completed");
  });
});

describe("Velmarr status HUD", () => {
  it("shows the seat, a pending switch, the tools and switches delegation", async () => {
    let delegate = true;
    const invoke = bridgeAnswering({
      velmarr_status: async () => status(delegate, { hud: "switching", pendingModelId: "gpt-5.6-ziz" }),
      velmarr_set_delegate_enabled: async (args) => {
        delegate = args.enabled === true;
        return status(delegate).delegate;
      },
    });
    const container = await render(<VelmarrStatusHud sessionId="ses-1" />);
    await settle();
    expect(text(container, "#velmarr-hud")).toBe("switching");
    expect(text(container, "#velmarr-hud-active")).toBe("claude-fable-5");
    expect(text(container, "#velmarr-hud-pending")).toBe("gpt-5.6-ziz");
    expect(texts(container, ".velmarr-hud-connections li")).toEqual([
      "Claude Code: ready",
      "Codex: signed out",
      "Grok CLI: not installed",
    ]);
    expect(callsOf(invoke, "velmarr_status")[0]).toEqual({ sessionId: "ses-1" });
    await click(element<HTMLInputElement>(container, "#velmarr-hud-delegate"));
    expect(callsOf(invoke, "velmarr_set_delegate_enabled")).toEqual([{ enabled: false }]);
    expect(element<HTMLInputElement>(container, "#velmarr-hud-delegate").checked).toBe(false);
  });
});
