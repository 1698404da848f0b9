import { readFileSync } from "node:fs";
import vm from "node:vm";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_MISSING_SENTENCE, BridgeMissingError, CommandError, invoke, listen, type TalixBridge } from "./talix";

const scope = globalThis as { talix?: unknown };

afterEach(() => {
  delete scope.talix;
});

describe("bridge wrapper", () => {
  it("fails clearly when the page has no window.talix", async () => {
    const cases: Array<{ label: string; value: unknown }> = [
      { label: "absent", value: undefined },
      { label: "not an object", value: 3 },
      { label: "without listen", value: { invoke: () => Promise.resolve() } },
    ];
    for (const c of cases) {
      scope.talix = c.value;
      const call = invoke("read_workspace_repair_status");
      await expect(call, c.label).rejects.toBeInstanceOf(BridgeMissingError);
      await expect(call, c.label).rejects.toThrow(BRIDGE_MISSING_SENTENCE);
      expect(() => listen("ruvek://run", () => {}), c.label).toThrow(BridgeMissingError);
    }
  });

  it("passes name and arguments through and resolves with the answer", async () => {
    const bridge: TalixBridge = { invoke: vi.fn(async () => ({ ok: true })), listen: vi.fn() };
    scope.talix = bridge;
    await expect(invoke("bootstrap_workspace")).resolves.toEqual({ ok: true });
    await invoke("open_external_url", { url: "https://example.org/" });
    expect(bridge.invoke).toHaveBeenNthCalledWith(1, "bootstrap_workspace", {});
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, "open_external_url", { url: "https://example.org/" });
  });

  it("turns a rejection into a CommandError carrying the sentence unchanged", async () => {
    const sentence = 'Command "x" not allowed by ACL <script>';
    const cases: Array<{ label: string; rejection: unknown }> = [
      { label: "string", rejection: sentence },
      { label: "Error", rejection: new Error(sentence) },
    ];
    for (const c of cases) {
      scope.talix = { invoke: () => Promise.reject(c.rejection), listen: vi.fn() };
      const error = await invoke("x").catch((e: unknown) => e);
      expect(error, c.label).toBeInstanceOf(CommandError);
      expect((error as CommandError).message, c.label).toBe(sentence);
      expect((error as CommandError).command, c.label).toBe("x");
    }
  });

  it("hands listen to the bridge and returns its unlisten", () => {
    const unlisten = vi.fn();
    const bridge: TalixBridge = { invoke: vi.fn(), listen: vi.fn(() => unlisten) };
    scope.talix = bridge;
    const handler = () => {};
    expect(listen("velmarr://conversation", handler)).toBe(unlisten);
    expect(bridge.listen).toHaveBeenCalledWith("velmarr://conversation", handler);
  });

  it("carries the core's sentence from the injected bootstrap to CommandError", async () => {
    // The real bootstrap script in a VM context whose handler rejects the way
    // WebKit does: with an Error whose message is the reply's error text, the
    // shell's refusal mark and the sentence.
    const page: Record<string, unknown> = {
      webkit: { messageHandlers: { talix: { postMessage: () => Promise.reject(new Error("\u0015Command nope not found")) } } },
    };
    page.window = page;
    vm.createContext(page);
    vm.runInContext(readFileSync(new URL("./bootstrap.js", import.meta.url), "utf8"), page);
    scope.talix = page.talix;
    await expect(invoke("nope")).rejects.toThrow(new CommandError("nope", "Command nope not found"));
  });
});
