// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { SELECTION_CHANGED_EVENT } from "../bridge/coreRuntime";
import { bridgeAnswering, button, callsOf, choose, click, element, emitEvent, render, text, texts, unmount } from "../testing/dom";
import { CoreRuntimePanel } from "./CoreRuntimePanel";

afterEach(unmount);

function runtime(runtimeId: string, label: string, overrides: Record<string, unknown> = {}) {
  return {
    runtimeId,
    providerId: `${runtimeId}-runtime`,
    label,
    installed: true,
    authenticated: true,
    status: "available",
    message: "Runtime account and catalog found. A successful inference is required before activation.",
    models: [
      { modelId: `${runtimeId}-a`, label: "Model A", supportedAuthModes: ["runtime"], isDefault: false, selectable: true, executionReady: false, source: "network" },
      { modelId: `${runtimeId}-b`, label: "Model B", supportedAuthModes: ["runtime"], isDefault: false, selectable: true, executionReady: false, source: "network" },
    ],
    modelSource: "runtime",
    checkedAt: "2026-12-18T08:00:00.000Z",
    ...overrides,
  };
}

const SIGNED_OUT = runtime("claude-code", "Claude Code", {
  authenticated: false,
  status: "unavailable",
  message: "Sign in to Claude Code with its runtime account before using it as a provider",
  models: [],
  modelSource: "unavailable",
});

describe("TALIX Core on a coding-agent tool", () => {
  it("shows a card per tool, chooses Codex with a model and shows the binding verified", async () => {
    const bound = {
      selected: { runtimeId: "codex", modelId: "codex-b", status: "verified", verified: true, observedModel: null, checkedAt: "t" },
      runtimes: [runtime("codex", "Codex"), SIGNED_OUT],
    };
    const invoke = bridgeAnswering({
      core_runtime_provider_catalog: async () => ({ selected: null, runtimes: [runtime("codex", "Codex"), SIGNED_OUT] }),
      set_core_runtime_provider: async () => bound,
    });
    const container = await render(<CoreRuntimePanel />);
    expect(texts(container, ".core-runtime-card h3")).toEqual(["Codex", "Claude Code"]);
    // Regression: "Signed in: No" stood above a sentence naming the sign-in
    // the tool has (an API key); the sentence alone says the sign-in state.
    expect(container.querySelector("[data-runtime='claude-code'] .core-runtime-signed-in")).toBeNull();
    expect(text(container, "[data-runtime='codex'] .core-runtime-signed-in")).toBe("Yes");
    // Regression: a found tool's line was the catalog's "A successful
    // inference is required before activation".
    expect(text(container, "[data-runtime='codex'] .core-runtime-message")).toBe(
      "Codex is installed and signed in. Choose a model and use it as TALIX Core: one live answer activates it.",
    );
    expect(text(container, "[data-runtime='codex'] .core-runtime-checked")).toBe(new Date("2026-12-18T08:00:00.000Z").toLocaleString());
    expect(text(container, "[data-runtime='claude-code'] .core-runtime-message")).toBe(
      "Sign in to Claude Code with its runtime account before using it as a provider",
    );
    expect(container.querySelector("[data-runtime='claude-code'] .core-runtime-use")).toBeNull();
    expect(text(container, ".core-runtime-none")).toBe("No coding-agent tool is TALIX Core.");

    await choose(element<HTMLSelectElement>(container, "[data-runtime='codex'] .core-runtime-model"), "codex-b");
    await click(button(container, "Use Codex as TALIX Core"));
    expect(callsOf(invoke, "set_core_runtime_provider")).toEqual([{ input: { runtimeId: "codex", modelId: "codex-b" } }]);
    // Regression: the binding named the model by its id where the picker says its name.
    expect(text(container, ".core-runtime-bound-model")).toBe("Model B");
    expect(text(container, ".core-runtime-bound-status")).toBe("verified");
    // Regression: the active tool's card still said a successful inference
    // was required before activation.
    expect(text(container, "[data-runtime='codex'] .core-runtime-message")).toBe(
      "TALIX Core runs on Codex; a live answer proved it.",
    );
    expect(text(container, "[data-runtime='claude-code'] .core-runtime-message")).toBe(SIGNED_OUT.message);

    await click(button(container, "Clear"));
    expect(callsOf(invoke, "set_core_runtime_provider")[1]).toEqual({ input: { runtimeId: null, modelId: null } });
  });

  it("offers the models of a tool that signed in after the first read", async () => {
    const catalogs: unknown[] = [
      { selected: null, runtimes: [runtime("codex", "Codex", { authenticated: false, status: "unavailable", models: [] }), SIGNED_OUT] },
      { selected: null, runtimes: [runtime("codex", "Codex"), SIGNED_OUT] },
    ];
    const invoke = bridgeAnswering({
      core_runtime_provider_catalog: async () => catalogs.shift(),
      set_core_runtime_provider: async () => ({ selected: null, runtimes: [runtime("codex", "Codex"), SIGNED_OUT] }),
    });
    const container = await render(<CoreRuntimePanel />);
    expect(container.querySelector("[data-runtime='codex'] .core-runtime-use")).toBeNull();
    await emitEvent(SELECTION_CHANGED_EVENT, null);
    await click(button(container, "Use Codex as TALIX Core"));
    expect(callsOf(invoke, "set_core_runtime_provider")).toEqual([{ input: { runtimeId: "codex", modelId: "codex-a" } }]);
  });

  it("shows a refusal in the core's words and reads again on a new choice elsewhere", async () => {
    const catalogs: unknown[] = [
      { selected: null, runtimes: [runtime("codex", "Codex"), SIGNED_OUT] },
      {
        selected: { runtimeId: "codex", modelId: "codex-a", status: "unavailable", verified: false, observedModel: null, checkedAt: "t" },
        runtimes: [runtime("codex", "Codex"), SIGNED_OUT],
      },
    ];
    bridgeAnswering({
      core_runtime_provider_catalog: async () => catalogs.shift(),
      set_core_runtime_provider: async () => Promise.reject("TALIX couldn't confirm Codex runs isolated; use Provider sign-in for now"),
    });
    const container = await render(<CoreRuntimePanel />);
    await click(button(container, "Use Codex as TALIX Core"));
    // The refusal is the tried tool's own line, said once.
    expect(text(container, "[data-runtime='codex'] .core-runtime-refusal")).toBe(
      "TALIX couldn't confirm Codex runs isolated; use Provider sign-in for now",
    );
    expect(container.querySelectorAll(".core-runtime-refusal").length).toBe(1);
    await emitEvent(SELECTION_CHANGED_EVENT, null);
    expect(text(container, ".core-runtime-bound-status")).toBe("not ready");
    // Regression: the choice named the tool by its id and the cards their
    // states by code ("unavailable"); and a tool whose live test had just
    // failed still read "Ready".
    expect(text(container, ".core-runtime-bound-runtime")).toBe("Codex");
    expect(texts(container, ".core-runtime-status")).toEqual(["Not ready", "Not ready"]);
  });

  // Regression: after a failed live test, leaving the area and coming back
  // read "Ready · Claude Code is installed and signed in…" again: the core
  // keeps the last test, and the card says it until a test passes.
  it("says a tool's last failed live test on its card when the area is opened again", async () => {
    const refused = "The live test of Claude Code did not pass: the model refused the request";
    const tested = (passed: boolean) => ({
      selected: null,
      runtimes: [runtime("codex", "Codex"), runtime("claude-code", "Claude Code")],
      liveTests: [{ runtimeId: "claude-code", modelId: "claude-code-a", passed, message: passed ? null : refused, testedAt: "t" }],
    });
    const catalogs = [tested(false), tested(true)];
    bridgeAnswering({ core_runtime_provider_catalog: async () => catalogs.shift() });
    const container = await render(<CoreRuntimePanel />);
    expect(text(container, "[data-runtime='claude-code'] .core-runtime-status")).toBe("Not ready");
    expect(text(container, "[data-runtime='claude-code'] .core-runtime-refusal")).toBe(refused);
    expect(text(container, "[data-runtime='codex'] .core-runtime-status")).toBe("Ready");
    await emitEvent(SELECTION_CHANGED_EVENT, null);
    expect(text(container, "[data-runtime='claude-code'] .core-runtime-status")).toBe("Ready");
    expect(container.querySelector(".core-runtime-refusal")).toBeNull();
  });

  it("names the command of a malformed answer", async () => {
    bridgeAnswering({ core_runtime_provider_catalog: async () => ({ selected: null, runtimes: [{ runtimeId: 5 }] }) });
    const container = await render(<CoreRuntimePanel />);
    expect(text(container, ".core-runtime-error")).toBe(
      "The core answered core_runtime_provider_catalog with a value that is not what it promises.",
    );
  });
});
