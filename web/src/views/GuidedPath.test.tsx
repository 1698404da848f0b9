// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, element, renderArea, text, texts, unmount } from "../testing/dom";
import { conversation, message, run, snapshot, summary } from "../testing/ruvek";
import { PROVIDER_DEFAULT, SIGNED_IN, workspaceDocument } from "../testing/workspace";
import { MEMORY_SIGNED_OUT } from "./MemoryArea";
import { forgetOpenConversation } from "./ruvek/RuvekChat";
import { setupSteps } from "./WorkspaceOverview";

afterEach(() => {
  unmount();
  forgetOpenConversation();
});

const VERIFIED = { ...PROVIDER_DEFAULT, configured: true, provider: "openai", method: "api_key", status: "verified", assistantAvailable: true };

describe("the way to a first answer", () => {
  it("reads as three steps, each done or saying what is missing", () => {
    const cases = [
      { name: "signed out", account: undefined, provider: PROVIDER_DEFAULT, conversations: null, done: [false, false, false], note: "After signing in" },
      { name: "signed in, no provider", account: SIGNED_IN, provider: PROVIDER_DEFAULT, conversations: null, done: [true, false, false], note: "Add an API key" },
      {
        name: "key saved, not verified",
        account: SIGNED_IN,
        provider: { ...PROVIDER_DEFAULT, configured: true, provider: "openai", status: "stored_unverified" },
        conversations: null,
        done: [true, false, false],
        note: "saved but not verified",
      },
      { name: "verified, no conversation", account: SIGNED_IN, provider: VERIFIED, conversations: false, done: [true, true, false], note: "Ready: OpenAI." },
      { name: "all done", account: SIGNED_IN, provider: VERIFIED, conversations: true, done: [true, true, true], note: "Ready: OpenAI." },
    ] as const;
    // A saved model server is named by its label, the local engine as the local model.
    const server = { serverId: "s-1", label: "Ollama", baseUrl: "http://127.0.0.1:11434/v1", hasKey: false, inUse: true, models: [], images: [] };
    const ready = (provider: string) => setupSteps(workspaceDocument({ account: SIGNED_IN, provider: { ...VERIFIED, provider } }), false, server)[1]!.note;
    expect(ready("openai_compatible")).toBe("Ready: Ollama.");
    expect(ready("local")).toBe("Ready: the local model.");
    for (const c of cases) {
      const steps = setupSteps(workspaceDocument({ ...(c.account ? { account: c.account } : {}), provider: c.provider }), c.conversations);
      expect(steps.map((s) => s.title), c.name).toEqual(["Sign in", "Choose a model provider", "Start a conversation"]);
      expect(steps.map((s) => s.done), c.name).toEqual(c.done);
      expect(steps[1]!.note, c.name).toContain(c.note);
    }
  });

  it("opens the sign-in form from the Workspace page, and from the signed-out messages of Providers, Ruvek and Memory", async () => {
    const cases = [
      { area: "Workspace", action: "#setup-sign-in" },
      { area: "Workspace", action: "#overview-sign-in" },
      { area: "Providers", action: "#provider-signed-out-sign-in" },
      { area: "Ruvek", action: "#ruvek-sign-in" },
      { area: "Memory", action: "#memory-signed-out-sign-in" },
    ];
    for (const c of cases) {
      bridgeAnswering({
        bootstrap_workspace: async () => workspaceDocument({ provider: PROVIDER_DEFAULT }),
        read_ruvek_runtime_snapshot: () => Promise.reject("Sign in to a Corvantis account before using Ruvek."),
        context_compression_status: async () => new Promise(() => {}),
        local_model_status: async () => new Promise(() => {}),
        read_account_sign_in_hint: async () => null,
      });
      const container = await renderArea(c.area);
      await click(element(container, c.action));
      expect(text(container, "#area-title"), c.action).toBe("Accounts");
      expect(container.querySelector("form.account-sign-in-form"), c.action).not.toBeNull();
      unmount();
    }
  });

  // Regression: with a renewal the service refused, Workspace kept "✓ Signed
  // in as …", and "Sign in again" opened Accounts, where a second click was
  // needed. The step is not done, and one click reconnects and opens the
  // sign-in form.
  it("with a refused renewal, signs in again in one click from the Workspace page", async () => {
    const refused = { ...SIGNED_IN, status: "reconnect_required", message: "Ended." };
    const steps = setupSteps(workspaceDocument({ account: refused, provider: VERIFIED }), true);
    expect(steps[0]!.done).toBe(false);
    expect(steps[0]!.note).toContain("Sign in again");
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: refused, provider: PROVIDER_DEFAULT }),
      reconnect_account: async () => workspaceDocument({ provider: PROVIDER_DEFAULT }),
      read_ruvek_runtime_snapshot: async () => new Promise(() => {}),
      read_account_sign_in_hint: async () => null,
    });
    const container = await renderArea("Workspace");
    expect(element(container, "#setup-step-sign-in").getAttribute("data-done")).toBe("false");
    // Nor does the status line stand "ready" in green beside it.
    expect(element(container, ".frame-status").className).toContain("frame-status-attention");
    expect(text(container, ".frame-status > span")).toBe("Your sign-in can no longer be renewed: sign in again under Accounts.");
    // One state, said once: no "Signed in as" with its green mark, no
    // second sentence or second button for the same thing.
    const page = container.textContent ?? "";
    expect(page).not.toContain("Signed in as");
    expect(page).not.toContain("Ended.");
    expect(page.split("can no longer be used").length - 1).toBe(1);
    expect(text(container, ".overview-account")).toBe("Not signed in (last as ada@example.com)");
    expect(element(container, ".overview-account").className).toContain("overview-account-out");
    expect([...container.querySelectorAll("button")].filter((b) => b.textContent === "Sign in again")).toHaveLength(1);
    expect(container.querySelector("#setup-sign-in")).toBeNull();
    await click(element(container, "#workspace-account-notice-sign-in"));
    expect(callsOf(invoke, "reconnect_account")).toHaveLength(1);
    expect(text(container, "#area-title")).toBe("Accounts");
    expect(container.querySelector("form.account-sign-in-form")).not.toBeNull();
  });

  it("says once in Memory that its account sections need a sign-in", async () => {
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    const container = await renderArea("Memory");
    expect(texts(container, ".signed-out-notice p")).toEqual([MEMORY_SIGNED_OUT]);
    expect(container.querySelector("#wiki-editor-title, #identity-documents-title")).toBeNull();
  });

  it("offers Verify now on a turn refused for an unverified provider key", async () => {
    const refused = conversation({
      messages: [message({ messageId: "m1", content: "Hi", status: "submitted" })],
      runs: [
        run({
          runId: "run-nv",
          requesterMessageId: "m1",
          status: "failed",
          errorCode: "provider_not_verified",
          errorMessage: "TALIX Core provider has not passed live verification",
        }),
      ],
    });
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      // The key is still waiting for its check when the conversation is read.
      read_ruvek_runtime_snapshot: async () =>
        snapshot({
          conversations: [summary()],
          provider: { configured: true, provider: "openai", method: "api_key", status: "saved", assistantAvailable: true, model: "gpt-test" },
        }),
      list_ruvek_models: async () => [],
      read_ruvek_conversation: async () => refused,
      verify_ruvek_provider: async () => ({
        provider: "openai",
        ok: true,
        status: "verified",
        modelCount: 1,
        models: [],
        message: "Authenticated response verified with gpt-5.4.",
        checkedAt: "2026-02-01T10:05:00Z",
      }),
    });
    const container = await renderArea("Ruvek");
    await click(button(container, "Trip plans"));
    expect(text(container, '[data-run-id="run-nv"] .ruvek-run-problem')).toBe("Your provider key was saved but not verified when this was sent — Verify now");
    expect(text(container, '[data-run-id="run-nv"] .ruvek-run-error')).toContain("TALIX Core provider has not passed live verification");
    await click(button(container, "Verify now"));
    expect(callsOf(invoke, "verify_ruvek_provider")).toHaveLength(1);
    expect(text(container, ".ruvek-verify-note")).toBe("Verified. Retry the message.");
  });
});
