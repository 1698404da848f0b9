// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { REQUESTS_CHANGED_EVENT, type PermissionRequestCard } from "../bridge/runtimePermissions";
import { bridgeAnswering, button, callsOf, click, emitEvent, renderArea, text, texts, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const REACH = { status: "not_applied", detail: "The runtime-owned configuration was not changed, so no running session was changed." };

function card(overrides: Partial<PermissionRequestCard> & { status?: string } = {}): unknown {
  return {
    id: "card-1",
    receivedAt: "2026-12-18T05:00:00Z",
    whoAsked: "agent-9",
    result: {
      runtime: "claude_code",
      status: "failed",
      requested: { allow: null, ask: null, defaultMode: "bypassPermissions", deny: null, runtime: "claude_code", skipDangerousModePermissionPrompt: null },
      readback: null,
      matches: false,
      detail: "This change would let the agent runtime act without asking the user.",
      auditPath: "/w/receipts/runtime-permissions/a.json",
      activeSession: REACH,
    },
    confirmation: { id: "confirm-1", state: "pending", expiresInSeconds: 300 },
    ...overrides,
  };
}

const VERIFIED = {
  runtime: "claude_code",
  status: "verified",
  requested: { defaultMode: "bypassPermissions", runtime: "claude_code", allow: null },
  readback: { defaultMode: "bypassPermissions", allow: [] },
  matches: true,
  detail: "The runtime configuration was written, read back, and matched the request.",
  auditPath: "/w/receipts/runtime-permissions/b.json",
  activeSession: { status: "observed_live_reload", detail: "Claude Code reloads its settings." },
};

describe("runtime permission requests", () => {
  it("shows a held widening change with the asker as claimed, confirms it and reads the cards again", async () => {
    const answers: unknown[] = [
      { requests: [card()] },
      { requests: [card({ result: VERIFIED as never, confirmation: { id: "confirm-1", state: "confirmed", expiresInSeconds: 0 } })] },
    ];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_runtime_permission_requests: async () => answers.shift(),
      confirm_runtime_permission_change: async () => VERIFIED,
    });
    const container = await renderArea("Agents");
    expect(text(container, ".permission-status")).toBe("waiting for your confirmation");
    expect(text(container, ".permission-asker")).toContain("agent-9 (as the agent says)");
    expect(texts(container, ".permission-change tbody th")).toEqual(["defaultMode"]);
    expect(text(container, ".permission-requested")).toBe("bypassPermissions");
    expect(text(container, ".permission-readback")).toBe("Not read");
    expect(text(container, ".permission-confirmation-ask")).toContain("Claude Code act without asking you");

    await click(button(container, "Confirm change"));
    expect(callsOf(invoke, "confirm_runtime_permission_change")).toEqual([{ confirmationId: "confirm-1" }]);
    expect(text(container, ".permission-status")).toBe("verified");
    expect(text(container, ".permission-readback")).toBe("bypassPermissions");
    expect(text(container, ".permission-confirmation-state")).toBe("You confirmed this change.");
    expect(container.querySelector(".permission-confirm")).toBeNull();
  });

  it("shows a refused confirmation in the core's words, and reads again when the core says the requests changed", async () => {
    const answers: unknown[] = [
      { requests: [] },
      { requests: [card()] },
      { requests: [card({ confirmation: { id: "confirm-1", state: "expired", expiresInSeconds: 0 } })] },
    ];
    const refusal = "This permission confirmation is unknown, was already used, or has expired.";
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_runtime_permission_requests: async () => answers.shift(),
      decline_runtime_permission_change: async () => Promise.reject(refusal),
    });
    const container = await renderArea("Agents");
    expect(text(container, ".runtime-permissions-none")).toContain("No agent has asked");
    await emitEvent(REQUESTS_CHANGED_EVENT, {});
    expect(container.querySelectorAll(".permission-card")).toHaveLength(1);
    await click(button(container, "Decline"));
    expect(text(container, ".permission-confirmation-state")).toContain("This confirmation expired and nothing was written.");
  });

  it("says a malformed answer names its command, with a way to try again", async () => {
    const answers: unknown[] = [{ requests: [{ id: 5 }] }, { requests: [] }];
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      read_runtime_permission_requests: async () => answers.shift(),
    });
    const container = await renderArea("Agents");
    expect(text(container, ".runtime-permissions-error")).toBe(
      "The core answered read_runtime_permission_requests with a value that is not what it promises.",
    );
    await click(button(container, "Try again"));
    expect(text(container, ".runtime-permissions-none")).toContain("No agent has asked");
  });
});
