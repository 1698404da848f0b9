// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, deferred, element, render, settle, text, texts, unmount } from "../testing/dom";
import { AgentRuntimes } from "./AgentRuntimesPanel";

afterEach(unmount);

const STATUS = [
  { runtimeId: "claude", state: "not_installed", detail: "Runtime is not installed" },
  { runtimeId: "codex", state: "failed", detail: "Not connected; run talix connect" },
  { runtimeId: "grok", state: "already_connected", detail: "KELDA verified" },
  { runtimeId: "cursor", state: "timed_out", detail: "KELDA status deadline expired" },
];

describe("Agent runtimes", () => {
  // Regression: the states showed as the desktop's words ("not_installed"),
  // and a runtime not connected said "run talix connect" where the panel's
  // own Connect button does it. The button is named now; the desktop's
  // detail stays under Details.
  it("shows each runtime's state in words and points its advice at the Connect button", async () => {
    const repair = { runtimeId: "claude", state: "failed", detail: "Active Vault key or grant does not verify; run talix connect to repair" };
    bridgeAnswering({ read_kelda_connection_status: async () => [...STATUS.slice(1), repair] });
    const view = await render(<AgentRuntimes />);
    expect(texts(view, ".kelda-runtimes tbody td:nth-child(2)")).toEqual(["Claude Code", "Codex", "Grok CLI", "Cursor"]);
    expect(texts(view, ".kelda-state")).toEqual(["Not connected", "Not connected", "Connected", "Timed out"]);
    expect(texts(view, ".kelda-detail-plain")).toEqual([
      "Active Vault key or grant does not verify. Tick it and press Connect below to repair it.",
      "Not connected. Tick it and press Connect below.",
    ]);
    expect(texts(view, ".kelda-detail .error-original")).toEqual([repair.detail, "Not connected; run talix connect"]);
    expect(text(view, '[data-runtime="grok"] .kelda-detail')).toBe("KELDA verified");
    expect(text(view, '[data-runtime="cursor"] .kelda-detail')).toBe("KELDA status deadline expired");
  });

  it("connects the chosen runtimes with a running indicator and keeps the other rows", async () => {
    const pending = deferred<unknown>();
    const invoke = bridgeAnswering({
      read_kelda_connection_status: async () => STATUS,
      connect_kelda_runtimes: () => pending.promise,
    });
    const view = await render(<AgentRuntimes />);
    expect(button(view, "Connect").disabled).toBe(true);
    await click(element<HTMLInputElement>(view, 'input[aria-label="Connect Codex"]'));
    await click(button(view, "Connect"));
    expect(callsOf(invoke, "connect_kelda_runtimes")).toEqual([{ runtimeIds: ["codex"] }]);
    expect(text(view, ".kelda-running")).toContain("Connecting");
    expect(button(view, "Refresh status").disabled).toBe(true);
    pending.resolve([{ runtimeId: "codex", state: "connected", detail: "KELDA memory verified through the local listener" }]);
    await settle();
    expect(text(view, '[data-runtime="codex"] .kelda-detail')).toBe("KELDA memory verified through the local listener");
    expect(text(view, '[data-runtime="grok"] .kelda-state')).toBe("Connected");
    expect(view.querySelector(".kelda-running")).toBeNull();
  });

  it("shows the desktop's refusal and a malformed answer as a sentence", async () => {
    bridgeAnswering({
      read_kelda_connection_status: async () => [{ runtimeId: "codex", state: 3 }],
    });
    const view = await render(<AgentRuntimes />);
    expect(text(view, ".kelda-error")).toContain("malformed read_kelda_connection_status");
    unmount();
    bridgeAnswering({ read_kelda_connection_status: () => Promise.reject("This account has no home directory") });
    const again = await render(<AgentRuntimes />);
    expect(text(again, ".kelda-error")).toContain("This account has no home directory");
  });
});
