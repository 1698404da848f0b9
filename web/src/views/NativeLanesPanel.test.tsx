// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, callsOf, click, element, render, text, texts, type, unmount } from "../testing/dom";
import { NavigationProvider } from "./navigation";
import { NativeLanesPanel } from "./NativeLanesPanel";

afterEach(unmount);

const ROUTES = [
  ["runtime", "codex-runtime", "Codex"],
  ["runtime", "claude-code-runtime", "Claude Code"],
  ["oauth", "openai", "OpenAI"],
  ["oauth", "grok", "Grok / xAI"],
  ["api_key", "openai", "OpenAI"],
  ["api_key", "grok", "Grok / xAI"],
  ["api_key", "openrouter", "OpenRouter"],
].map(([kind, providerId, label]) => ({
  kind,
  providerId,
  label,
  connected: false,
  ready: false,
  state: "not_connected",
  message: `No ${label} route is connected.`,
}));

function lane(name: "node" | "zurirorer", overrides: Record<string, unknown> = {}) {
  return {
    lane: name,
    settings: { lane: name, providerId: "inherit", modelId: "", routeKind: "follow_core", updatedAt: "t" },
    provider: { configured: false, provider: "", method: "", status: "unconfigured", assistantAvailable: false, model: "" },
    models: [],
    grokSelectable: true,
    grokConnected: false,
    executionReady: false,
    readiness: "not_connected",
    readinessMessage: `${name === "node" ? "TALIX Node" : "Zurirorer"} has no connected execution provider.`,
    inheritRuvek: true,
    routeKind: "follow_core",
    routes: ROUTES,
    coreRoute: { kind: "none", providerId: "", providerLabel: "", modelId: "", configuredModelId: "", modelAvailable: false, note: "n", summary: "TALIX Core is not connected" },
    coreModels: [],
    modelOverride: "",
    resolvedRoute: "Follows TALIX Core: TALIX Core is not connected",
    executionCheck: null,
    ...overrides,
  };
}

describe("model lanes", () => {
  it("shows both lanes with seven routes, and pins Zurirorer to a route with a custom model", async () => {
    const pinned = lane("zurirorer", {
      inheritRuvek: false,
      routeKind: "oauth",
      settings: { lane: "zurirorer", providerId: "openai", modelId: "gpt-5.1", routeKind: "oauth", updatedAt: "t2" },
      resolvedRoute: "Provider sign-in · OpenAI · not connected",
    });
    const invoke = bridgeAnswering({
      read_native_lanes_snapshot: async () => ({ node: lane("node"), zurirorer: lane("zurirorer") }),
      read_native_lane_provider_models: async () => [{ modelId: "gpt-5.1", label: "GPT-5.1" }],
      update_native_lane_settings: async () => pinned,
    });
    const container = await render(<NativeLanesPanel />);
    expect(texts(container, ".lane-card h3")).toEqual(["TALIX Node", "Zurirorer"]);
    expect(texts(container, "[data-lane='node'] .lane-route-state")).toEqual(Array(7).fill("Not set up"));
    expect(texts(container, "[data-lane='node'] .lane-readiness")).toEqual(["Not connected"]);
    await click(element(container, "[data-lane='zurirorer'] [data-route='oauth:openai'] input"));
    expect(callsOf(invoke, "read_native_lane_provider_models")).toEqual([{ providerId: "openai", routeKind: "oauth", refresh: false }]);
    await click(element(container, "[data-lane='zurirorer'] .lane-allow-custom"));
    await type(element(container, "[data-lane='zurirorer'] .lane-model-custom"), "gpt-5.1");
    await click(element(container, "[data-lane='zurirorer'] .lane-save"));
    expect(callsOf(invoke, "update_native_lane_settings")).toEqual([
      { input: { lane: "zurirorer", providerId: "openai", modelId: "gpt-5.1", routeKind: "oauth", allowCustomModel: true } },
    ]);
    expect(text(container, "[data-lane='zurirorer'] .lane-resolved-route")).toBe("Provider sign-in · OpenAI · not connected");
  });

  // Regression: the routes ran together in one paragraph with the core's raw
  // states ("not_connected"), and a coding-agent tool not set up said "Set
  // it up under TALIX Core" with no hint that TALIX Core is a panel of this
  // page. Each route is now a line of its own with its state in words, and
  // such a route names the panel and brings it into view.
  it("lists the routes with their states in words and shows the TALIX Core panel from a route not set up", async () => {
    const routes = ROUTES.map((r, i) =>
      i === 0
        ? { ...r, connected: true, ready: true, state: "ready", message: "Codex is activated for execution." }
        : i === 1
          ? {
              ...r,
              message: "Claude Code has not been found and signed in on this computer. Set it up under TALIX Core, then choose it here.",
            }
          : i === 2
            ? { ...r, connected: true, state: "connected_unverified" }
            : r,
    );
    bridgeAnswering({
      read_native_lanes_snapshot: async () => ({ node: lane("node", { routes, readiness: "model_missing" }), zurirorer: lane("zurirorer") }),
    });
    const container = await render(
      <>
        <h2 id="core-runtime-title">TALIX Core on a coding-agent tool</h2>
        <NativeLanesPanel />
      </>,
    );
    const node = "[data-lane='node']";
    expect(container.querySelectorAll(`${node} .lane-route-list > li`).length).toBe(8);
    expect(texts(container, `${node} .lane-route-state`).slice(0, 3)).toEqual(["Ready", "Not set up", "Signed in, not tested yet"]);
    expect(texts(container, `${node} .lane-readiness`)).toEqual(["No model chosen"]);
    expect(container.querySelector(node)?.textContent).not.toMatch(/not_connected|connected_unverified|model_missing/);
    // Only the coding-agent tool that is not set up points at the panel.
    expect(container.querySelectorAll(`${node} .lane-route-open-core`).length).toBe(1);
    expect(text(container, `${node} [data-route='runtime:claude-code-runtime'] + .lane-route-message`)).toContain(
      'TALIX Core is the panel "TALIX Core on a coding-agent tool" above, on this page.',
    );
    await click(element(container, `${node} .lane-route-open-core`));
    expect(document.activeElement?.id).toBe("core-runtime-title");
  });

  // Regression: the provider routes said "Connect it under TALIX Core", a
  // panel that cannot connect a key or a sign-in. Each names its place, and
  // its button opens that area: Providers for a sign-in, Key vault for a key.
  it("opens Providers for a sign-in not connected and Key vault for a key", async () => {
    bridgeAnswering({
      read_native_lanes_snapshot: async () => ({ node: lane("node"), zurirorer: lane("zurirorer") }),
    });
    const opened: string[] = [];
    const container = await render(
      <NavigationProvider go={(area) => opened.push(area)}>
        <NativeLanesPanel />
      </NavigationProvider>,
    );
    const node = "[data-lane='node']";
    const cases: [string, string, string][] = [
      ["oauth:openai", ".lane-route-open-providers", "providers"],
      ["oauth:grok", ".lane-route-open-providers", "providers"],
      ["api_key:grok", ".lane-route-open-vault", "vault"],
      ["api_key:openrouter", ".lane-route-open-vault", "vault"],
    ];
    for (const [route, button, area] of cases) {
      const message = `${node} [data-route='${route}'] + .lane-route-message`;
      expect(container.querySelectorAll(`${message} button`).length, route).toBe(1);
      await click(element(container, `${message} ${button}`));
      expect(opened.at(-1), route).toBe(area);
    }
    expect(container.querySelectorAll(`${node} [data-route^='runtime:'] + .lane-route-message .lane-route-open-vault`).length).toBe(0);
  });

  it("shows a refused save and an observation's draft or its sentence", async () => {
    let runs = 0;
    bridgeAnswering({
      read_native_lanes_snapshot: async () => ({ node: lane("node"), zurirorer: lane("zurirorer") }),
      update_native_lane_settings: async () => {
        throw "Choose a OpenAI model before pinning Zurirorer.";
      },
      run_zurirorer_observation: async () => {
        runs += 1;
        if (runs === 1) return { transition: "blocked", summary: "Waiting on review", confidence: "high" };
        throw "Zurirorer provider returned an observation that did not match the fail-closed JSON contract";
      },
    });
    const container = await render(<NativeLanesPanel />);
    await click(element(container, "[data-lane='zurirorer'] .lane-save"));
    expect(text(container, "[data-lane='zurirorer'] .lane-error")).toContain("Choose a OpenAI model before pinning Zurirorer.");
    await type(element(container, ".lane-work-id"), "w-1");
    await click(element(container, ".lane-run-observation"));
    expect(text(container, ".lane-observation-transition")).toBe("blocked");
    expect(text(container, ".lane-observation-confidence")).toBe("high");
    await click(element(container, ".lane-run-observation"));
    expect(text(container, ".lane-observation-draft")).toBeNull();
    expect(text(container, ".lane-observation-error")).toContain("did not match the fail-closed JSON contract");
  });
});
