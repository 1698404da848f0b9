// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { MALFORMED_PROVIDER_CHECK_SENTENCE, parseProviderCheckResult, type ProviderCheckResult } from "../bridge/commands";
import { coreSentence, bridgeAnswering, button, callsOf, choose, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { PROVIDER_DEFAULT, workspaceDocument } from "../testing/workspace";
import { snapshot } from "../testing/ruvek";
import { chatKeyWords } from "./ProviderSetupStep";

afterEach(unmount);

const KEY = "sk-proj-never-shown-1234";

function withProvider(changes: Record<string, unknown>) {
  return workspaceDocument({ provider: { ...PROVIDER_DEFAULT, ownerAccountId: 7, ...changes } });
}

const STORED = {
  configured: true,
  provider: "openai",
  method: "api_key",
  credentialRef: "account:7:provider:openai:secret-0123456789abcdef0123456789abcdef",
  status: "stored_unverified",
  stateRevision: 1,
};

const CHECK: ProviderCheckResult = {
  provider: "openai",
  ok: true,
  status: "verified",
  modelCount: 2,
  models: [
    { modelId: "gpt-5.4", label: "GPT-5.4", executionReady: true },
    { modelId: "gpt-5.4-mini", label: "gpt-5.4-mini", executionReady: false },
  ],
  message: "Authenticated response verified with gpt-5.4. Other catalog models remain untested.",
  checkedAt: "2026-02-01T10:05:00Z",
};

describe("provider setup step", () => {
  // Regression: "Assistant Not available" stood beside a chat that worked on
  // a Key vault key, from the setup's own flag; both lines read one state.
  it("says the assistant is available when a Key vault key serves chat", async () => {
    bridgeAnswering({
      bootstrap_workspace: async () => withProvider({}),
      read_ruvek_runtime_snapshot: async () =>
        snapshot({
          provider: {
            configured: true,
            provider: "openrouter",
            method: "api_key",
            status: "verified",
            assistantAvailable: true,
            model: "m",
            keySource: "vault",
            keyLabel: "OpenRouter",
            missingKey: null,
            unverifiedKey: null,
          },
        }),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    expect(text(container, "#provider-chat-key")).toBe("Chat uses the key “OpenRouter” from Key vault.");
    expect(text(container, "#provider-available")).toBe("Available");
  });

  it("saves an API key once, clears the field, checks it at once and shows the setup read again", async () => {
    let verified = false;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => withProvider(verified ? { ...STORED, status: "verified", assistantAvailable: true } : {}),
      save_provider_setup: async () => withProvider(STORED),
      verify_ruvek_provider: async () => {
        verified = true;
        return CHECK;
      },
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    expect(text(container, "#provider-status")).toBe("Not configured");
    expect(text(container, "#provider-available")).toBe("Not available");

    await type(element<HTMLInputElement>(container, "#provider-input-name"), "openai");
    const keyField = element<HTMLInputElement>(container, "#provider-input-api-key");
    expect(keyField.type).toBe("password");
    await type(keyField, KEY);
    await click(button(container, "Save"));

    expect(callsOf(invoke, "save_provider_setup")).toEqual([
      { input: { provider: "openai", method: "api_key", apiKey: KEY } },
    ]);
    expect(element<HTMLInputElement>(container, "#provider-input-api-key").value).toBe("");
    // The save went on to the live check, and "Current setup" was read again
    // after it instead of keeping "Stored, not verified".
    expect(callsOf(invoke, "verify_ruvek_provider")).toEqual([{}]);
    expect(text(container, "#provider-check-outcome")).toBe("Verified");
    expect(text(container, "#provider-status")).toBe("Verified");
    expect(text(container, "#provider-available")).toBe("Available");
    expect(text(container, "#provider-credential")).toBe("Stored in the keyring");
    expect(container.innerHTML).not.toContain(KEY);
  });

  it("says a refused key once in plain words, never beside a green Saved.", async () => {
    const refusal =
      "OpenAI API-key verification failed against the API platform model catalog (https://127.0.0.1:9/v1/models) with HTTP 401. " +
      "Provider detail: Incorrect API key provided: [redacted].. This endpoint requires an API key; no ChatGPT OAuth fallback " +
      "was attempted. TALIX Core remains unavailable.";
    bridgeAnswering({
      bootstrap_workspace: async () => withProvider({ ...STORED, oauthError: refusal }),
      save_provider_setup: async () => withProvider(STORED),
      verify_ruvek_provider: async () => ({ ...CHECK, ok: false, status: "failed", models: [], modelCount: 0, message: refusal }),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await type(element<HTMLInputElement>(container, "#provider-input-name"), "openai");
    await type(element<HTMLInputElement>(container, "#provider-input-api-key"), KEY);
    await click(button(container, "Save"));
    expect(text(container, "#provider-check-outcome")).toBe("Not verified");
    expect(container.querySelector("#provider-saved")).toBeNull();
    const plain = texts(container, ".error-plain");
    expect(plain).toEqual(["OpenAI did not accept this API key. Check the key, enter it again and save."]);
    expect(coreSentence(container, "#provider-check-message")).toBe(refusal);
    for (const words of ["..", "TALIX Core", "fallback"]) expect(plain[0]).not.toContain(words);
    // The stored setup's warning is the same refusal: it is not said a second time.
    expect(container.querySelector("#provider-warning")).toBeNull();
  });

  it("sends no key for an OAuth sign-in and shows the core's refusal verbatim", async () => {
    const refusal = "OAuth sign-in is not available in this build yet. Save an API key or choose the built-in model.";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => withProvider({}),
      save_provider_setup: async () => Promise.reject(refusal),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await type(element<HTMLInputElement>(container, "#provider-input-name"), "openai");
    await choose(element<HTMLSelectElement>(container, "#provider-input-method"), "oauth");
    expect(container.querySelector("#provider-input-api-key")).toBeNull();
    await click(button(container, "Save"));
    expect(callsOf(invoke, "save_provider_setup")).toEqual([{ input: { provider: "openai", method: "oauth" } }]);
    expect(text(container, "#provider-error")).toBe(refusal);
    expect(text(container, "#provider-status")).toBe("Not configured");
  });

  it("asks a custom provider for its own OAuth settings, sends only the filled ones and forgets the secret", async () => {
    const refusal = "OAuth setup requires a redirect URI. <b>not markup</b>";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => withProvider({}),
      save_provider_setup: async () => Promise.reject(refusal),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await choose(element<HTMLSelectElement>(container, "#provider-input-method"), "oauth");
    // The families the core signs in to by itself get no settings.
    for (const name of ["openai", "OpenAI Codex", "Grok", "my xai"]) {
      await type(element<HTMLInputElement>(container, "#provider-input-name"), name);
      expect(container.querySelector("#provider-oauth-auth-url")).toBeNull();
    }
    await type(element<HTMLInputElement>(container, "#provider-input-name"), "Anthropic");
    await type(element<HTMLInputElement>(container, "#provider-oauth-auth-url"), "https://login.example/authorize");
    await type(element<HTMLInputElement>(container, "#provider-oauth-token-url"), "https://login.example/token");
    await type(element<HTMLInputElement>(container, "#provider-oauth-client-id"), "client-1");
    const secretField = element<HTMLInputElement>(container, "#provider-oauth-client-secret");
    expect(secretField.type).toBe("password");
    await type(secretField, KEY);
    await type(element<HTMLInputElement>(container, "#provider-oauth-scopes"), "   ");
    await click(button(container, "Save"));

    expect(callsOf(invoke, "save_provider_setup")).toEqual([
      {
        input: {
          provider: "Anthropic",
          method: "oauth",
          oauthAuthUrl: "https://login.example/authorize",
          oauthTokenUrl: "https://login.example/token",
          oauthClientId: "client-1",
          oauthClientSecret: KEY,
        },
      },
    ]);
    expect(element<HTMLInputElement>(container, "#provider-oauth-client-secret").value).toBe("");
    expect(element<HTMLInputElement>(container, "#provider-oauth-client-id").value).toBe("client-1");
    expect(text(container, "#provider-error")).toBe(refusal);
    expect(container.querySelector("#provider-error b")).toBeNull();
    expect(container.innerHTML).not.toContain(KEY);
  });

  it("runs skip, the built-in model and disconnect, and shows their warnings and refusals verbatim", async () => {
    const warning =
      "Provider setup was skipped, but account-scoped credential cleanup needs attention: Unable to delete provider secret from OS credential store: Platform failure: gone";
    const disconnectRefusal = "Provider is disconnected, but 1 account-scoped credential cleanup step(s) need attention.";
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => withProvider(STORED),
      skip_provider_setup: async () => withProvider({ status: "skipped", oauthError: warning, stateRevision: 2 }),
      use_builtin_local_model: async () =>
        withProvider({ configured: true, provider: "local", method: "local", status: "verified", assistantAvailable: true }),
      disconnect_provider: async () => Promise.reject(disconnectRefusal),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");

    await click(button(container, "Skip"));
    expect(text(container, "#provider-status")).toBe("Skipped");
    expect(text(container, "#provider-warning")).toBe(warning);

    await click(button(container, "Use local model"));
    expect(text(container, "#provider-status")).toBe("Verified");
    expect(text(container, "#provider-name")).toBe("Local model");
    expect(text(container, "#provider-method")).toBe("Runs on this computer");
    expect(text(container, "#provider-credential")).toBe("No key");
    expect(text(container, "#provider-available")).toBe("Available");
    expect(container.querySelector("#provider-warning")).toBeNull();

    await click(button(container, "Disconnect"));
    expect(text(container, "#provider-error")).toBe(disconnectRefusal);
    for (const name of ["skip_provider_setup", "use_builtin_local_model", "disconnect_provider"])
      expect(callsOf(invoke, name)).toEqual([{}]);
  });

  it("shows the live check's outcome, message and models, or its refusal", async () => {
    const answers: Array<() => Promise<unknown>> = [
      async () => CHECK,
      async () => Promise.reject("Connect TALIX Core with a provider before running a provider check."),
    ];
    bridgeAnswering({
      bootstrap_workspace: async () => withProvider(STORED),
      verify_ruvek_provider: async () => answers.shift()!(),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await click(button(container, "Verify"));
    expect(text(container, "#provider-check-outcome")).toBe("Verified");
    expect(text(container, "#provider-check-message")).toBe(CHECK.message);
    expect([...container.querySelectorAll("#provider-check-models li")].map((li) => li.textContent)).toEqual([
      "GPT-5.4 (answered the check)",
      "gpt-5.4-mini",
    ]);

    await click(button(container, "Verify"));
    expect(text(container, "#provider-verify-error")).toBe(
      "Connect TALIX Core with a provider before running a provider check.",
    );
    expect(container.querySelector("#provider-check-message")).toBeNull();
  });

  it("refuses a check answer of the wrong shape", () => {
    expect(() => parseProviderCheckResult({ ...CHECK, ok: "yes" })).toThrow(MALFORMED_PROVIDER_CHECK_SENTENCE);
    expect(() => parseProviderCheckResult({ ...CHECK, models: [{ modelId: "a" }] })).toThrow(
      MALFORMED_PROVIDER_CHECK_SENTENCE,
    );
    expect(parseProviderCheckResult(CHECK)).toEqual(CHECK);
  });

  // What the local model status says of the engine, the same in every case here.
  const LOCAL_ENGINE = {
    runtimeSupported: true,
    runtimeMessage: "",
    directory: "/w/local-models",
    consent: { downloadSize: "", diskUse: "", cpuUse: "", removal: "", limits: "" },
  };

  it("offers to download the built-in model when no local model is on this computer, then uses it", async () => {
    const local = (installed: boolean) => ({
      models: [
        {
          id: "tumbler",
          label: "Tumbler",
          sizeBytes: 731_000_000,
          sizeLabel: "731 MB",
          residentBytes: 1,
          installed,
          active: installed,
          licenseName: "L",
          licenseUrl: "https://models.example/license",
          modelCardUrl: "https://models.example/card",
          source: "builtIn",
          statusMessage: "",
        },
      ],
      activeModelId: installed ? "tumbler" : null,
      ...LOCAL_ENGINE,
    });
    let installed = false;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => withProvider({}),
      local_model_status: async () => local(installed),
      download_local_model: async () => {
        installed = true;
        return local(true);
      },
      use_builtin_local_model: async () =>
        withProvider({ configured: true, provider: "local", method: "local", status: "verified", assistantAvailable: true }),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await click(element(container, "#provider-use-builtin"));
    expect(callsOf(invoke, "use_builtin_local_model")).toEqual([]);
    expect(text(container, "#provider-builtin-offer p")).toContain("Download the built-in model, Tumbler (731 MB), and use it?");
    await click(button(container, "Download and use"));
    expect(callsOf(invoke, "download_local_model")).toEqual([{ input: { modelId: "tumbler" } }]);
    expect(callsOf(invoke, "use_builtin_local_model")).toEqual([{}]);
    expect(text(container, "#provider-name")).toBe("Local model");
  });

  // Regression: with a model file of the user's own installed and active,
  // the only way to run it in the chat asked to download the built-in model first.
  it("uses an active model file of the user's own at once, with no download", async () => {
    const file = {
      id: "added-1",
      label: "my-model.gguf",
      sizeBytes: 1_000_000,
      sizeLabel: "1 MB",
      residentBytes: 1,
      installed: true,
      active: true,
      licenseName: "",
      licenseUrl: "",
      modelCardUrl: "",
      source: "added",
      statusMessage: "Ready. Velmarr can answer without a provider.",
    };
    const tumbler = { ...file, id: "tumbler", label: "Tumbler", installed: false, active: false, source: "builtIn", statusMessage: "" };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => withProvider({}),
      local_model_status: async () => ({ models: [tumbler, file], activeModelId: "added-1", ...LOCAL_ENGINE }),
      use_builtin_local_model: async () =>
        withProvider({ configured: true, provider: "local", method: "local", status: "verified", assistantAvailable: true }),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await click(button(container, "Use local model"));
    expect(container.querySelector("#provider-builtin-offer")).toBeNull();
    expect(callsOf(invoke, "download_local_model")).toEqual([]);
    expect(callsOf(invoke, "use_builtin_local_model")).toEqual([{}]);
    expect(text(container, "#provider-name")).toBe("Local model");
  });
});

// Regression: after Disconnect, Providers said "Not configured" beside a
// chat that ran on a Key vault key, and named no key that was missing.
describe("which key chat uses, on Providers", () => {
  const state = (over: Record<string, unknown>) => ({
    configured: true,
    provider: "openai",
    method: "api_key",
    status: "verified",
    assistantAvailable: true,
    model: "gpt-test",
    keySource: null,
    keyLabel: null,
    missingKey: null,
    unverifiedKey: null,
    refusedKey: null,
    ...over,
  });
  it.each([
    ["a Key vault key", { keySource: "vault", keyLabel: "OpenAI (from setup)" }, "Chat uses the key “OpenAI (from setup)” from Key vault.", false],
    ["the key saved here", { keySource: "setup" }, "Chat uses the key saved here.", false],
    [
      "the key saved here beside a missing one",
      { keySource: "setup", missingKey: "Work key" },
      "Chat uses the key saved here. The key “Work key” in Key vault is missing from this computer: delete that entry in Key vault and add the key again.",
      true,
    ],
    ["a key waiting for its check", { unverifiedKey: "Claimed" }, "Chat waits for the key “Claimed” in Key vault: verify it there.", true],
    // Regression: a key the provider refused was said to wait for its check ("verify it there").
    [
      "a key the provider refused",
      { refusedKey: "Work key" },
      "The provider refused the key “Work key” in Key vault: replace it there with a new key from the provider.",
      true,
    ],
  ])("%s", (_name, over, line, toVault) => {
    expect(chatKeyWords(state(over))).toEqual({ line, toVault });
  });
  it("says nothing when no key serves and none waits", () => {
    expect(chatKeyWords(state({}))).toBeNull();
  });
});

