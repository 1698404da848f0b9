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
  it("shows each runtime's state and detail word for word", async () => {
    bridgeAnswering({ read_kelda_connection_status: async () => STATUS });
    const view = await render(<AgentRuntimes />);
    expect(texts(view, ".kelda-runtimes tbody td:nth-child(2)")).toEqual(["Claude Code", "Codex", "Grok CLI", "Cursor"]);
    expect(texts(view, ".kelda-state")).toEqual(["not_installed", "failed", "already_connected", "timed_out"]);
    expect(texts(view, ".kelda-detail")).toEqual(STATUS.map((s) => s.detail));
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
    expect(text(view, '[data-runtime="grok"] .kelda-state')).toBe("already_connected");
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
