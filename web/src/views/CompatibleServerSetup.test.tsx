// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { ProviderCheckResult } from "../bridge/commands";
import { MALFORMED_SERVER_LIST_SENTENCE, matchingModels, parseCompatibleServers } from "../bridge/compatibleServers";
import { bridgeAnswering, button, callsOf, choose, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { PROVIDER_DEFAULT, SIGNED_IN, workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const SERVER_ID = "account:7:provider:openai_compatible:secret-0123456789abcdef0123456789abcdef";
const IN_USE = {
  configured: true,
  provider: "openai_compatible",
  method: "api_key",
  credentialRef: SERVER_ID,
  status: "stored_unverified",
  stateRevision: 2,
};

function document(provider: Record<string, unknown>) {
  return workspaceDocument({ account: SIGNED_IN, provider: { ...PROVIDER_DEFAULT, ownerAccountId: 7, ...provider } });
}

function check(ok: boolean, message: string, models: readonly string[]): ProviderCheckResult {
  return {
    provider: "openai_compatible",
    ok,
    status: ok ? "verified" : "stored_unverified",
    modelCount: models.length,
    models: models.map((m) => ({ modelId: m, label: `${m} (Desk)`, executionReady: false })),
    message,
    checkedAt: "2026-02-01T10:05:00Z",
  };
}

// The core's answers for one saved server that lists `models`.
function serverBridge(models: readonly string[], verifyAnswer: ProviderCheckResult) {
  let saved = false;
  return bridgeAnswering({
    bootstrap_workspace: async () => document(saved ? IN_USE : {}),
    save_provider_setup: async () => {
      saved = true;
      return document(IN_USE);
    },
    verify_ruvek_provider: async () => verifyAnswer,
    list_openai_compatible_servers: async () =>
      saved
        ? [{ serverId: SERVER_ID, label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: true, inUse: true, models: [], images: [] }]
        : [],
    select_openai_compatible_server: async (args) =>
      check(true, `The server at http://127.0.0.1:8080/v1 answered, and model ${String((args.input as { model: string }).model)} replied.`, models),
    read_ruvek_runtime_snapshot: async () => new Promise(() => {}),
    context_compression_status: async () => new Promise(() => {}),
    context_compression_setup_command: async () => "script",
  });
}

async function saveServer(container: HTMLElement, key: string) {
  await type(element<HTMLInputElement>(container, "#compatible-server-address"), "http://127.0.0.1:8080/v1");
  await type(element<HTMLInputElement>(container, "#compatible-server-label"), "Desk");
  await type(element<HTMLInputElement>(container, "#compatible-server-key"), key);
  await click(element<HTMLButtonElement>(container, "#compatible-server-save"));
}

describe("OpenAI-compatible server setup", () => {
  it("saves the server with its key once, checks it, and uses the model picked from its list", async () => {
    const models = ["tiny", "qwen2.5-7b"];
    const invoke = serverBridge(models, check(true, "The server at http://127.0.0.1:8080/v1 answered, and model tiny replied.", models));
    const container = await renderArea("Providers");
    await saveServer(container, "sk-desk-never-shown");
    expect(callsOf(invoke, "save_provider_setup")).toEqual([
      { input: { provider: "openai_compatible", baseUrl: "http://127.0.0.1:8080/v1", label: "Desk", apiKey: "sk-desk-never-shown" } },
    ]);
    expect(element<HTMLInputElement>(container, "#compatible-server-key").value).toBe("");
    expect(text(container, "#compatible-server-check")).toBe("The server at http://127.0.0.1:8080/v1 answered, and model tiny replied.");
    expect(texts(container, "#compatible-servers li")).toEqual(["Desk — http://127.0.0.1:8080/v1 (in use) Remove"]);

    await choose(element<HTMLSelectElement>(container, "#compatible-server-model"), "qwen2.5-7b");
    await click(button(container, "Use this model"));
    expect(callsOf(invoke, "select_openai_compatible_server")).toEqual([{ input: { serverId: SERVER_ID, model: "qwen2.5-7b" } }]);
    expect(text(container, "#compatible-server-check")).toBe(
      "The server at http://127.0.0.1:8080/v1 answered, and model qwen2.5-7b replied.",
    );
  });

  it("sends no key when none is typed, and takes a typed model where the server lists none", async () => {
    const invoke = serverBridge(
      [],
      check(false, "The server at http://127.0.0.1:8080/v1 lists no models: type the name of the model it runs in the model field.", []),
    );
    const container = await renderArea("Providers");
    await saveServer(container, "   ");
    expect(callsOf(invoke, "save_provider_setup")[0]).toEqual({
      input: { provider: "openai_compatible", baseUrl: "http://127.0.0.1:8080/v1", label: "Desk" },
    });
    expect(element<HTMLElement>(container, "#compatible-server-check").dataset.ok).toBe("false");
    expect(container.querySelector("#compatible-server-model")).toBeNull();
    await type(element<HTMLInputElement>(container, "#compatible-server-model-typed"), "llama3:8b");
    await click(button(container, "Use this model"));
    expect(callsOf(invoke, "select_openai_compatible_server")).toEqual([{ input: { serverId: SERVER_ID, model: "llama3:8b" } }]);
  });

  it("keeps the setup in use when a server saved beside it fails its check, and tries the server again", async () => {
    const openai = { configured: true, provider: "openai", method: "api_key", status: "verified", assistantAvailable: true, stateRevision: 4 };
    const unreachable = "The server at http://127.0.0.1:8080/v1 could not be reached: connection refused.";
    let inUse = false;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => document(inUse ? IN_USE : openai),
      save_provider_setup: async () => {
        const shown = document(openai);
        return { ...shown, provider: { ...shown.provider, serverCheck: { ...check(false, unreachable, []), serverId: SERVER_ID } } };
      },
      verify_ruvek_provider: async () => check(true, "not this one", []),
      list_openai_compatible_servers: async () => [
        { serverId: SERVER_ID, label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse, models: inUse ? ["tiny"] : [], images: [] },
      ],
      select_openai_compatible_server: async () => {
        inUse = true;
        return check(true, "The server at http://127.0.0.1:8080/v1 answered, and model tiny replied.", ["tiny"]);
      },
      read_ruvek_runtime_snapshot: async () => new Promise(() => {}),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    await saveServer(container, "");
    expect(callsOf(invoke, "verify_ruvek_provider")).toEqual([]);
    expect(element<HTMLElement>(container, "#compatible-server-check").dataset.ok).toBe("false");
    expect(text(container, "#compatible-server-check")).toBe(`${unreachable} The setup in use was kept. Try again`);
    expect(texts(container, "#compatible-servers li")).toEqual(["Desk — http://127.0.0.1:8080/v1 Check and use Remove"]);

    await click(element<HTMLButtonElement>(container, "#compatible-server-retry"));
    expect(callsOf(invoke, "select_openai_compatible_server")).toEqual([{ input: { serverId: SERVER_ID } }]);
    expect(text(container, "#compatible-server-check")).toBe("The server at http://127.0.0.1:8080/v1 answered, and model tiny replied.");
    expect(container.querySelector("#compatible-server-retry")).toBeNull();
    expect(texts(container, "#compatible-servers li")).toEqual(["Desk — http://127.0.0.1:8080/v1 (in use) Remove"]);
  });

  // Regression: "Use this model" listed the models of the server last
  // checked and sent them to the server in use, and a saved row offered only Remove.
  it("checks and puts a saved server into use from its row with a model of its own list", async () => {
    const desk = { serverId: SERVER_ID, label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse: true, models: ["qwen2.5:7b"], images: [] };
    const laptop = { serverId: "laptop-ref", label: "Laptop", baseUrl: "http://192.168.1.20:8080/v1", hasKey: true, inUse: false, models: ["llama3.1:8b", "mistral:7b"], images: [] };
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => document({ ...IN_USE, status: "verified", assistantAvailable: true }),
      list_openai_compatible_servers: async () => [desk, laptop],
      select_openai_compatible_server: async () =>
        check(false, "The server at http://192.168.1.20:8080/v1 could not be reached: refused.", ["llama3.1:8b", "mistral:7b"]),
      read_ruvek_runtime_snapshot: async () => new Promise(() => {}),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    const row = element<HTMLSelectElement>(container, "select[aria-label='Model of “Laptop”']");
    expect([...row.options].map((o) => o.value)).toEqual(["llama3.1:8b", "mistral:7b"]);
    await choose(row, "mistral:7b");
    await click(element<HTMLButtonElement>(container, "button[aria-label='Check and use “Laptop”']"));
    expect(callsOf(invoke, "select_openai_compatible_server")).toEqual([{ input: { serverId: "laptop-ref", model: "mistral:7b" } }]);
    expect(text(container, "#compatible-server-check")).toBe(
      "The server at http://192.168.1.20:8080/v1 could not be reached: refused. The setup in use was kept. Try again",
    );
    // The server in use still offers only its own models.
    expect([...element<HTMLSelectElement>(container, "#compatible-server-model").options].map((o) => o.value)).toEqual(["qwen2.5:7b"]);
    // Its own row has no Check and use: Verify checks the server in use.
    expect(container.querySelector("button[aria-label='Check and use “Desk”']")).toBeNull();
    // Try again checks the same server again, without a model of another.
    await click(element<HTMLButtonElement>(container, "#compatible-server-retry"));
    expect(callsOf(invoke, "select_openai_compatible_server")[1]).toEqual({ input: { serverId: "laptop-ref" } });
  });

  it("offers a search over a long model list", async () => {
    const models = Array.from({ length: 40 }, (_, i) => `model-${i}`);
    serverBridge(models, check(true, "The server at http://127.0.0.1:8080/v1 answered, and model model-0 replied.", models));
    const container = await renderArea("Providers");
    await saveServer(container, "");
    const options = () => [...element<HTMLSelectElement>(container, "#compatible-server-model").options].map((o) => o.value);
    expect(options()).toHaveLength(40);
    await type(element<HTMLInputElement>(container, "#compatible-server-model-search"), "MODEL-3");
    expect(options()).toEqual(["model-3", "model-30", "model-31", "model-32", "model-33", "model-34", "model-35", "model-36", "model-37", "model-38", "model-39"]);
    await type(element<HTMLInputElement>(container, "#compatible-server-model-search"), "nothing-like-it");
    expect(text(container, "#compatible-server-model-none")).toBe("No model of this server holds “nothing-like-it”.");
  });

  it("removes a saved server from its row, and shows the core's refusal", async () => {
    const laptop = { serverId: "laptop-ref", label: "Laptop", baseUrl: "http://192.168.1.20:8080/v1", hasKey: true, inUse: false, models: [], images: [] };
    const desk = { serverId: SERVER_ID, label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse: true, models: ["tiny"], images: [] };
    let saved = [desk, laptop];
    let refusal: string | null = null;
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => document(IN_USE),
      list_openai_compatible_servers: async () => saved,
      remove_openai_compatible_server: async (args) => {
        if (refusal !== null) throw refusal;
        const id = (args.input as { serverId: string }).serverId;
        saved = saved.filter((s) => s.serverId !== id);
        return document(IN_USE);
      },
      read_ruvek_runtime_snapshot: async () => new Promise(() => {}),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    expect(texts(container, "#compatible-servers li strong")).toEqual(["Desk", "Laptop"]);

    await click(button(container, "Remove “Laptop”"));
    expect(callsOf(invoke, "remove_openai_compatible_server")).toEqual([{ input: { serverId: "laptop-ref" } }]);
    expect(text(container, "#compatible-server-done")).toBe("Removed “Laptop”.");
    expect(texts(container, "#compatible-servers li strong")).toEqual(["Desk"]);

    refusal = "This server is not saved for the signed-in account.";
    await click(button(container, "Remove “Desk”"));
    expect(text(container, "#compatible-server-error")).toContain(refusal);
    expect(container.querySelector("#compatible-server-done")).toBeNull();
    expect(texts(container, "#compatible-servers li strong")).toEqual(["Desk"]);
  });

  it("marks a model as reading images and takes the mark back, beside what the server says, and shows the core's refusal", async () => {
    const refusal = "This server is not saved for the signed-in account.";
    let images: { model: string; known: string }[] = [
      { model: "tiny", known: "serverSaysNone" },
      { model: "llava", known: "serverSaysImages" },
    ];
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => document({ ...IN_USE, status: "verified", assistantAvailable: true }),
      list_openai_compatible_servers: async () => [
        { serverId: SERVER_ID, label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse: true, models: ["tiny", "llava"], images },
        { serverId: "laptop-ref", label: "Laptop", baseUrl: "http://192.168.1.20:8080/v1", hasKey: false, inUse: false, models: ["phi"], images: [] },
      ],
      mark_openai_compatible_model_images: async (args) => {
        const input = args.input as { serverId: string; model: string; readsImages: boolean };
        if (input.serverId !== SERVER_ID) throw refusal;
        images = images.filter((m) => m.model !== input.model);
        if (input.readsImages) images.push({ model: input.model, known: "marked" });
        return input;
      },
      read_ruvek_runtime_snapshot: async () => new Promise(() => {}),
      context_compression_status: async () => new Promise(() => {}),
      context_compression_setup_command: async () => "script",
    });
    const container = await renderArea("Providers");
    const inUseLine = () => text(container, ".compatible-model .compatible-model-images");
    const laptopLine = () => text(container, "#compatible-servers .compatible-model-images");
    expect(inUseLine()).toBe("The server says this model reads no images. Mark as reading images");
    expect(laptopLine()).toBe("The server does not say whether this model reads images. Mark as reading images");

    const steps = [
      { press: "Mark “tiny” of “Desk” as reading images", readsImages: true, done: "“tiny” is marked as reading images.", line: "You marked this model as reading images. Unmark" },
      { press: "Unmark “tiny” of “Desk” as reading images", readsImages: false, done: "“tiny” is no longer marked as reading images.", line: "The server does not say whether this model reads images. Mark as reading images" },
    ];
    for (const [i, step] of steps.entries()) {
      await click(button(container, step.press));
      expect(callsOf(invoke, "mark_openai_compatible_model_images")[i]).toEqual({
        input: { serverId: SERVER_ID, model: "tiny", readsImages: step.readsImages },
      });
      expect(text(container, "#compatible-server-done")).toBe(step.done);
      expect(inUseLine()).toBe(step.line);
    }
    // A model the server says reads images offers no mark.
    await choose(element<HTMLSelectElement>(container, "#compatible-server-model"), "llava");
    expect(inUseLine()).toBe("The server says this model reads images.");

    await click(button(container, "Mark “phi” of “Laptop” as reading images"));
    expect(callsOf(invoke, "mark_openai_compatible_model_images")[2]).toEqual({ input: { serverId: "laptop-ref", model: "phi", readsImages: true } });
    expect(text(container, "#compatible-server-error")).toContain(refusal);
    expect(laptopLine()).toBe("The server does not say whether this model reads images. Mark as reading images");
  });

  it("reads the server list and refuses a list of another shape", () => {
    const row = { serverId: "s", label: "Desk", baseUrl: "http://127.0.0.1:8080/v1", hasKey: false, inUse: true, models: ["tiny"], images: [{ model: "tiny", known: "marked" }] };
    expect(parseCompatibleServers([row])).toEqual([row]);
    for (const bad of [
      {},
      [{ ...row, models: "tiny" }],
      [{ ...row, inUse: "yes" }],
      [{ ...row, label: undefined }],
      [{ ...row, images: undefined }],
      [{ ...row, images: [{ model: "tiny", known: "maybe" }] }],
    ]) {
      expect(() => parseCompatibleServers(bad)).toThrow(MALFORMED_SERVER_LIST_SENTENCE);
    }
    expect(matchingModels(["Qwen", "llama"], "  qw ")).toEqual(["Qwen"]);
  });
});
