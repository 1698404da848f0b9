// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ReflexDiag } from "../bridge/local";
import { bridgeAnswering, button, callsOf, deferred, element, render, settle, text, texts, type, unmount } from "../testing/dom";
import { CALL_LOG_ROWS, PelSettings } from "./PelSettings";

afterEach(() => unmount());

function diag(changes: Partial<ReflexDiag> & Record<string, unknown> = {}) {
  return {
    keyPresent: true,
    keySuffix: "9876",
    enabled: true,
    model: "pel-latest",
    filmingMode: true,
    callsToday: 3,
    tokensToday: 30,
    inputTokensToday: 24,
    costUsdToday: 0.000001,
    p50Ms: 120,
    p95Ms: null,
    gates: { ABSENT: 0.35 },
    ...changes,
  };
}

function call(comparison: string | null, error: string | null = null) {
  return {
    at: "2026-12-17T10:00:00Z",
    purpose: "stakes",
    model: "pel-7",
    ms: 90,
    inputTokens: 8,
    outputTokens: 2,
    costUsd: 0,
    state: {},
    questions: {},
    answers: error === null ? {} : null,
    error,
    shadow: true,
    oldRule: null,
    candidateRule: null,
    comparison,
  };
}

describe("Pel settings", () => {
  it("shows only the key's last four characters, the diagnostics and the call log", async () => {
    const invoke = bridgeAnswering({
      reflex_diag: async () => diag(),
      reflex_log: async () => [call("AGREE"), call("DIFF"), call("FALLBACK", "<timeout>")],
    });
    const page = await render(<PelSettings />);
    expect(text(page, "#pel-key")).toBe("…9876");
    expect(element<HTMLInputElement>(page, "#pel-key-input").value).toBe("");
    expect(element<HTMLInputElement>(page, "#pel-enabled").checked).toBe(true);
    expect(element<HTMLInputElement>(page, "#pel-model").value).toBe("pel-latest");
    expect(text(page, "#pel-diag-calls")).toBe("3");
    expect(text(page, "#pel-diag-tokens")).toBe("30");
    expect(text(page, "#pel-diag-p50")).toBe("120 ms");
    expect(text(page, "#pel-diag-p95")).toBe("—");
    expect(callsOf(invoke, "reflex_log")).toEqual([{ n: CALL_LOG_ROWS }]);
    expect(texts(page, "#pel-log .reflex-comparison")).toEqual(["AGREE", "DIFF", "FALLBACK"]);
    expect(texts(page, "#pel-log tbody tr td:last-child")).toEqual(["", "", "<timeout>"]);
  });

  it("stores a typed key once, clears the field, and clears the stored key", async () => {
    const stored = deferred<unknown>();
    const invoke = bridgeAnswering({
      reflex_diag: async () => diag({ keyPresent: false, keySuffix: null, enabled: false }),
      reflex_log: async () => [],
      reflex_set_key: () => stored.promise,
      reflex_clear_key: async () => diag({ keyPresent: false, keySuffix: null, enabled: false }),
    });
    const page = await render(<PelSettings />);
    expect(text(page, "#pel-key")).toBe("No key stored");
    expect(button(page, "Clear").disabled).toBe(true);
    await type(element<HTMLInputElement>(page, "#pel-key-input"), "pel-secret-ABCD");
    const save = button(page, "Save key");
    await act(async () => {
      save.click();
      save.click();
    });
    expect(callsOf(invoke, "reflex_set_key")).toEqual([{ apiKey: "pel-secret-ABCD" }]);
    expect(element<HTMLInputElement>(page, "#pel-key-input").value).toBe("");
    await act(async () => stored.resolve(diag({ keySuffix: "ABCD" })));
    await settle();
    expect(text(page, "#pel-key")).toBe("…ABCD");
    expect(page.textContent).not.toContain("pel-secret");

    await act(async () => button(page, "Clear").click());
    await settle();
    expect(callsOf(invoke, "reflex_clear_key")).toHaveLength(1);
    expect(text(page, "#pel-key")).toBe("No key stored");
  });

  it("saves the gate switch and model id and shows a refusal verbatim", async () => {
    const invoke = bridgeAnswering({
      reflex_diag: async () => diag(),
      reflex_log: async () => [],
      reflex_save_config: async (args) =>
        args.model === "pel 2" ? Promise.reject("Enter a valid <em>Pel</em> model ID.") : diag({ enabled: false, model: String(args.model) }),
    });
    const page = await render(<PelSettings />);
    await act(async () => element<HTMLInputElement>(page, "#pel-enabled").click());
    await type(element<HTMLInputElement>(page, "#pel-model"), "pel 2");
    await act(async () => button(page, "Save").click());
    await settle();
    expect(text(page, "#pel-error")).toBe("Enter a valid <em>Pel</em> model ID.");
    expect(page.querySelector("#pel-error em")).toBeNull();

    await type(element<HTMLInputElement>(page, "#pel-model"), "pel-2");
    await act(async () => button(page, "Save").click());
    await settle();
    expect(callsOf(invoke, "reflex_save_config")).toEqual([
      { enabled: false, model: "pel 2", filmingMode: true },
      { enabled: false, model: "pel-2", filmingMode: true },
    ]);
    expect(page.querySelector("#pel-error")).toBeNull();
    expect(text(page, "#pel-diag-enabled")).toBe("Off");
  });

  it("runs the test once and reports a sent, a failed and an unsent call", async () => {
    const answers: unknown[] = [null, call(null), call(null, "http_500")];
    const invoke = bridgeAnswering({
      reflex_diag: async () => diag(),
      reflex_log: async () => [],
      reflex_test: async () => answers.shift(),
    });
    const page = await render(<PelSettings />);
    const expected = [
      "No Pel key is stored, so nothing was sent.",
      "Pel answered in 90 ms (pel-7).",
      "The test call failed: http_500",
    ];
    for (const sentence of expected) {
      const test = button(page, "Test");
      await act(async () => {
        test.click();
        test.click();
      });
      await settle();
      expect(text(page, "#pel-test-result")).toBe(sentence);
    }
    expect(callsOf(invoke, "reflex_test")).toHaveLength(3);
    // Each test reads the diagnostics and the log again.
    expect(callsOf(invoke, "reflex_diag")).toHaveLength(4);
  });
});
