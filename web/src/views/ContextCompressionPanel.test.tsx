// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import {
  MALFORMED_CONTEXT_COMPRESSION_STATUS_SENTENCE,
  parseContextCompressionStatus,
  type ContextCompressionStatus,
} from "../bridge/commands";
import { bridgeAnswering, button, callsOf, click, deferred, renderArea, settle, text, unmount } from "../testing/dom";
import { workspaceDocument } from "../testing/workspace";

const SETUP = "scripts/context-compression/setup-context-compression.sh";

const READY: ContextCompressionStatus = {
  ready: true,
  baseUrl: "http://127.0.0.1:8787/",
  route: "anthropic",
  detail: "The context-compression proxy at http://127.0.0.1:8787 is ready.",
};
const DOWN: ContextCompressionStatus = {
  ready: false,
  baseUrl: "http://127.0.0.1:8787/",
  route: null,
  detail: "The context-compression proxy at http://127.0.0.1:8787 did not answer: Couldn't connect to server.",
};

afterEach(unmount);

function facts(container: HTMLElement) {
  return {
    ready: text(container, "#context-compression-ready"),
    baseUrl: text(container, "#context-compression-base-url"),
    route: text(container, "#context-compression-route"),
    detail: text(container, "#context-compression-detail"),
  };
}

describe("context compression panel", () => {
  it("shows the status fields and the set-up script, and checks again on request", async () => {
    const answers = [READY, DOWN];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      context_compression_status: async () => answers.shift(),
      context_compression_setup_command: async () => SETUP,
    });
    const container = await renderArea("Providers");
    expect(facts(container)).toEqual({
      ready: "Ready",
      baseUrl: READY.baseUrl,
      route: "anthropic",
      detail: READY.detail,
    });
    expect(text(container, "#context-compression-setup-command")).toBe(SETUP);

    await click(button(container, "Check again"));
    expect(facts(container)).toEqual({ ready: "Not ready", baseUrl: DOWN.baseUrl, route: "None set", detail: DOWN.detail });
    expect(callsOf(invoke, "context_compression_status")).toEqual([{}, {}]);
    expect(callsOf(invoke, "context_compression_setup_command")).toEqual([{}]);
  });

  // Regression: Providers showed the panel, a curl error and a script "from
  // the TALIX OS source folder" to a user who never set the proxy up.
  it("shows nothing until the proxy is set up, and a refusal once it is", async () => {
    const cases: Array<{ name: string; answer: () => Promise<unknown> }> = [
      { name: "checking", answer: () => new Promise(() => {}) },
      { name: "no route, no proxy", answer: async () => DOWN },
      { name: "status refused", answer: () => Promise.reject("The proxy check failed.") },
    ];
    for (const c of cases) {
      bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument(),
        context_compression_status: c.answer,
        context_compression_setup_command: async () => SETUP,
      });
      const container = await renderArea("Providers");
      await settle();
      expect(container.querySelector(".context-compression"), c.name).toBeNull();
      unmount();
    }
    const later = deferred<unknown>();
    const answers: Array<() => Promise<unknown>> = [async () => ({ ...DOWN, route: "anthropic" }), () => later.promise];
    bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      context_compression_status: () => answers.shift()!(),
      context_compression_setup_command: async () => SETUP,
    });
    const container = await renderArea("Providers");
    expect(text(container, "#context-compression-route")).toBe("anthropic");
    await click(button(container, "Check again"));
    expect(text(container, ".context-compression-checking")).toBe("Checking the proxy…");
    expect(button(container, "Check again").disabled).toBe(true);
    later.reject("The proxy check failed.");
    await settle();
    expect(text(container, ".context-compression-error")).toBe("The proxy check failed.");
    expect(button(container, "Check again").disabled).toBe(false);
  });

  it("refuses answers that are not a status", () => {
    const bad: unknown[] = [
      null,
      "ready",
      { ...READY, ready: "true" },
      { ...READY, baseUrl: 8787 },
      { ...READY, route: 1 },
      { ready: true, baseUrl: "x", detail: "y" },
      { ...READY, detail: null },
    ];
    for (const value of bad) {
      expect(() => parseContextCompressionStatus(value), JSON.stringify(value)).toThrow(
        MALFORMED_CONTEXT_COMPRESSION_STATUS_SENTENCE,
      );
    }
    expect(parseContextCompressionStatus({ ...DOWN, extra: 1 })).toEqual(DOWN);
  });
});
