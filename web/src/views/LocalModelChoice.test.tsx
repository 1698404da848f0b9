// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { LocalModelInfo, LocalModelStatus } from "../bridge/local";
import { bridgeAnswering, button, callsOf, click, deferred, emitEvent, render, settle, text, texts, unmount } from "../testing/dom";
import { LocalModelCard } from "./LocalModelCard";

afterEach(() => unmount());

const BUILT_IN: LocalModelInfo = {
  id: "tumbler",
  label: "Velmarr tumbler",
  sizeBytes: 695_755_488,
  sizeLabel: "0.70 GB",
  residentBytes: 900_000_000,
  installed: true,
  active: true,
  licenseName: "LFM Open License v1.0",
  licenseUrl: "https://models.example/license",
  modelCardUrl: "https://models.example/card",
  source: "builtIn",
  statusMessage: "Ready. Velmarr can answer without a provider.",
};

function added(changes: Partial<LocalModelInfo> = {}): LocalModelInfo {
  return {
    id: "file-0123456789abcdef",
    label: "My <own> model",
    sizeBytes: 4_000_000_000,
    sizeLabel: "4.00 GB",
    residentBytes: 4_000_000_000,
    installed: true,
    active: false,
    licenseName: "",
    licenseUrl: "",
    modelCardUrl: "",
    source: "added",
    statusMessage: "Used from /home/me/models/mine.gguf; not the active local model.",
    ...changes,
  };
}

function status(models: LocalModelInfo[]): LocalModelStatus {
  return {
    models,
    runtimeSupported: true,
    runtimeMessage: "The built-in model runs on this computer's CPU.",
    activeModelId: models.find((m) => m.active)?.id ?? null,
    directory: "/w/local-models",
    consent: { downloadSize: "a", diskUse: "b", cpuUse: "c", removal: "d", limits: "e" },
  };
}

describe("the user's own model files", () => {
  it("adds the file the dialog picked and lists it with its own buttons", async () => {
    let listed: LocalModelInfo[] = [BUILT_IN];
    const invoke = bridgeAnswering({
      local_model_status: async () => status(listed),
      "shell:dialog.open": async () => "/home/me/models/mine.gguf",
      add_local_model_file: async () => {
        listed = [BUILT_IN, added()];
        return added();
      },
    });
    const page = await render(<LocalModelCard />);
    expect(texts(page, ".local-model-label")).toEqual(["Velmarr tumbler"]);
    await click(button(page, "Add a model file…"));
    expect(callsOf(invoke, "shell:dialog.open")).toEqual([
      { title: "Add a model file", filters: [{ name: "GGUF model files", extensions: ["gguf"] }] },
    ]);
    expect(callsOf(invoke, "add_local_model_file")).toEqual([{ input: { path: "/home/me/models/mine.gguf" } }]);
    expect(texts(page, ".local-model-label")).toEqual(["Velmarr tumbler", "My <own> model"]);
    const row = page.querySelector('[data-model="file-0123456789abcdef"]')!;
    expect(texts(row, "button")).toEqual(["Use this model", "Remove from list"]);
    // An added file has no licence of the program's to show.
    expect(row.querySelector(".local-model-license")).toBeNull();
    expect(texts(page.querySelector('[data-model="tumbler"]')!, "button")).toEqual(["Running"]);
  });

  it.each([
    ["a cancelled dialog", null, null],
    ["a refused file", "/home/me/notes.gguf", "The model file is not a GGUF model file."],
  ])("lists nothing after %s", async (_, chosen, sentence) => {
    const invoke = bridgeAnswering({
      local_model_status: async () => status([BUILT_IN]),
      "shell:dialog.open": async () => chosen,
      add_local_model_file: async () => Promise.reject("The model file is not a GGUF model file."),
    });
    const page = await render(<LocalModelCard />);
    await click(button(page, "Add a model file…"));
    expect(callsOf(invoke, "add_local_model_file").length).toBe(chosen === null ? 0 : 1);
    expect(text(page, "#local-model-choice-error")).toBe(sentence);
    expect(texts(page, ".local-model-label")).toEqual(["Velmarr tumbler"]);
    expect(button(page, "Add a model file…").disabled).toBe(false);
  });

  it("selects a model with a progress line, and removes an added one", async () => {
    const invoke = bridgeAnswering({
      local_model_status: async () => status([BUILT_IN, added()]),
      select_local_model: async () =>
        status([{ ...BUILT_IN, active: false }, added({ active: true, statusMessage: "Ready." })]),
      remove_local_model: async () => status([{ ...BUILT_IN, active: false }]),
    });
    const page = await render(<LocalModelCard />);
    await click(button(page, "Use this model"));
    expect(callsOf(invoke, "select_local_model")).toEqual([{ input: { modelId: "file-0123456789abcdef" } }]);
    await emitEvent("local-model://switch", { modelId: "file-0123456789abcdef", phase: "loading", progress: 0.5 });
    expect(text(page, "#local-model-load")).toContain("Loading the model");
    expect(text(page, "#local-model-load")).toContain("50%");
    expect(texts(page.querySelector('[data-model="file-0123456789abcdef"]')!, "button")).toEqual([
      "Running",
      "Remove from list",
    ]);
    await click(button(page, "Remove from list"));
    expect(callsOf(invoke, "remove_local_model")).toEqual([{ input: { modelId: "file-0123456789abcdef" } }]);
    expect(texts(page, ".local-model-label")).toEqual(["Velmarr tumbler"]);
  });

  it("says a switch waits for the answer in progress, then shows its load and ends on the chosen model", async () => {
    const answer = deferred<unknown>();
    const invoke = bridgeAnswering({
      local_model_status: async () => status([BUILT_IN, added()]),
      select_local_model: () => answer.promise,
    });
    const page = await render(<LocalModelCard />);
    await click(button(page, "Use this model"));
    const id = "file-0123456789abcdef";
    await emitEvent("local-model://switch", { modelId: id, phase: "waiting", progress: 0 });
    expect(text(page, "#local-model-load")).toBe("Waiting for the answer in progress to finish before switching models…");
    expect(page.querySelector("#local-model-load progress")).toBeNull();
    // The switch asked stays the only one while it waits.
    expect(button(page.querySelector(`[data-model="${id}"]`)!, "Use this model").disabled).toBe(true);
    expect(callsOf(invoke, "select_local_model")).toEqual([{ input: { modelId: id } }]);

    await emitEvent("local-model://switch", { modelId: id, phase: "loading", progress: 0.25 });
    expect(text(page, "#local-model-load")).toContain("Loading the model");
    expect(text(page, "#local-model-load")).toContain("25%");
    expect(page.querySelector("#local-model-load progress")).not.toBeNull();

    answer.resolve(status([{ ...BUILT_IN, active: false }, added({ active: true, statusMessage: "Ready." })]));
    await settle();
    expect(texts(page.querySelector(`[data-model="${id}"]`)!, "button")).toEqual(["Running", "Remove from list"]);
    expect(page.querySelector("#local-model-choice-error")).toBeNull();
  });

  it("stops an add while its file is checked, says so and lists nothing; a switch has no Stop", async () => {
    const answer = deferred<unknown>();
    const path = "/home/me/models/slow.gguf";
    const invoke = bridgeAnswering({
      local_model_status: async () => status([BUILT_IN]),
      "shell:dialog.open": async () => path,
      add_local_model_file: () => answer.promise,
      cancel_add_local_model_file: async () => {
        answer.reject("Adding the model file was stopped; nothing was added.");
        return { cancelled: true };
      },
    });
    const page = await render(<LocalModelCard />);
    await click(button(page, "Add a model file…"));
    await emitEvent("local-model://add", { path, phase: "checking", progress: 0 });
    expect(button(page, "Stop")).not.toBeNull();
    await emitEvent("local-model://add", { path, phase: "loading", progress: 0.1 });
    await click(button(page, "Stop"));
    expect(callsOf(invoke, "cancel_add_local_model_file")).toEqual([{ input: { path } }]);
    await emitEvent("local-model://add", { path, phase: "stopped", progress: 0 });
    expect(text(page, "#local-model-load")).toContain("Stopped");
    expect(page.querySelector("#local-model-add-stop")).toBeNull();
    expect(text(page, "#local-model-choice-error")).toBe("Adding the model file was stopped; nothing was added.");
    expect(texts(page, ".local-model-label")).toEqual(["Velmarr tumbler"]);
    expect(button(page, "Add a model file…").disabled).toBe(false);

    await emitEvent("local-model://switch", { modelId: "tumbler", phase: "loading", progress: 0.5 });
    expect(page.querySelector("#local-model-add-stop")).toBeNull();
  });

  it("shows a moved file's sentence on its row and offers only its removal", async () => {
    const moved = "The model file is no longer at /home/me/models/mine.gguf. Put it back there, or remove it from the list.";
    bridgeAnswering({ local_model_status: async () => status([BUILT_IN, added({ installed: false, statusMessage: moved })]) });
    const page = await render(<LocalModelCard />);
    const row = page.querySelector('[data-model="file-0123456789abcdef"]')!;
    expect(text(row, ".local-model-status-message")).toBe(moved);
    expect(button(row, "Use this model").disabled).toBe(true);
    expect(button(row, "Remove from list").disabled).toBe(false);
  });
});
