// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, type Mock } from "vitest";
import { ENGINE_STOPPED_SENTENCE, resetEngineState, type LocalModelStatus } from "../bridge/local";
import { bridgeAnswering, button, callsOf, deferred, element, render, settle, text, texts, unmount } from "../testing/dom";
import { downloadFigures, LocalModelCard, RESTART_NEEDED_SENTENCE } from "./LocalModelCard";
import { VoicePanel } from "./VoicePanel";

afterEach(() => {
  unmount();
  resetEngineState();
});

function status(installed: boolean, changes: Partial<LocalModelStatus> = {}): LocalModelStatus {
  return {
    models: [
      {
        id: "tumbler",
        label: "LFM2.5 1.2B <Instruct>",
        sizeBytes: 731_000_000,
        sizeLabel: "731 MB",
        residentBytes: 1_200_000_000,
        installed,
        active: installed,
        licenseName: "LFM Open License v1.0",
        licenseUrl: "https://models.example/license",
        modelCardUrl: "https://models.example/card",
        source: "builtIn",
        statusMessage: installed ? "Ready & verified." : "<i>Not downloaded yet.</i>",
      },
    ],
    runtimeSupported: true,
    runtimeMessage: "The built-in model runs on this computer's CPU.",
    activeModelId: installed ? "tumbler" : null,
    directory: "/w/local-models",
    consent: {
      downloadSize: "About 731 MB is downloaded once.",
      diskUse: "It takes 731 MB of disk.",
      cpuUse: "Answers use the CPU.",
      removal: "Delete removes it.",
      limits: "It is <small> & slower.",
    },
    ...changes,
  };
}

/** Sends a core event to every listener the page registered for it. */
async function emit(event: string, payload: unknown) {
  const listen = (globalThis as unknown as { talix: { listen: Mock } }).talix.listen;
  const handlers = listen.mock.calls.filter(([name]) => name === event).map(([, handler]) => handler);
  expect(handlers.length, event).toBeGreaterThan(0);
  await act(async () => {
    for (const handler of handlers) handler(payload, event);
  });
  await settle();
}

describe("local model card", () => {
  it("shows status, size, licence links and the five consent texts as plain text", async () => {
    bridgeAnswering({ local_model_status: async () => status(false) });
    const page = await render(<LocalModelCard />);
    expect(text(page, ".local-model-label")).toBe("LFM2.5 1.2B <Instruct>");
    expect(text(page, ".local-model-state")).toBe("Not installed");
    expect(text(page, ".local-model-status-message")).toBe("<i>Not downloaded yet.</i>");
    expect(page.querySelector(".local-model-status-message i")).toBeNull();
    expect(text(page, ".local-model-size")).toBe("731 MB");
    const licence = element<HTMLAnchorElement>(page, ".local-model-license");
    expect(licence.textContent).toBe("LFM Open License v1.0");
    expect(licence.getAttribute("href")).toBe("https://models.example/license");
    expect(element<HTMLAnchorElement>(page, ".local-model-card-link").getAttribute("href")).toBe(
      "https://models.example/card",
    );
    expect(texts(page, "#local-model-consent dt")).toEqual(["Download size", "Disk use", "CPU use", "Removal", "Limits"]);
    expect(texts(page, "#local-model-consent dd")).toEqual([
      "About 731 MB is downloaded once.",
      "It takes 731 MB of disk.",
      "Answers use the CPU.",
      "Delete removes it.",
      "It is <small> & slower.",
    ]);
    expect(text(page, "#local-model-runtime")).toBe("The built-in model runs on this computer's CPU.");
    expect(element<HTMLButtonElement>(page, "#local-model-delete").disabled).toBe(true);
    expect(page.querySelector("#local-model-restart")).toBeNull();
  });

  it("downloads once on a double click and follows the progress to complete", async () => {
    const download = deferred<unknown>();
    const invoke = bridgeAnswering({
      local_model_status: async () => status(false),
      download_local_model: () => download.promise,
    });
    const page = await render(<LocalModelCard />);
    const start = button(page, "Download");
    // Two clicks before React has re-rendered the button.
    await act(async () => {
      start.click();
      start.click();
    });
    await settle();
    expect(callsOf(invoke, "download_local_model")).toEqual([{ input: { modelId: "tumbler" } }]);
    expect(start.disabled).toBe(true);

    const phases: Array<[string, number, string]> = [
      ["downloading", 262_144, "Downloading"],
      ["verifying", 731_000_000, "Verifying"],
      ["complete", 731_000_000, "Complete"],
    ];
    for (const [phase, bytes, label] of phases) {
      await emit("local-model://download", { modelId: "tumbler", phase, downloadedBytes: bytes, totalBytes: 731_000_000 });
      expect(text(page, "#local-model-phase")).toBe(label);
      expect(text(page, "#local-model-bytes")).toBe(`${bytes.toLocaleString("en")} of 731,000,000 bytes`);
    }
    // A payload of the wrong shape changes nothing.
    await emit("local-model://download", { modelId: "tumbler", phase: "paused" });
    expect(text(page, "#local-model-phase")).toBe("Complete");

    await act(async () => download.resolve(status(true)));
    await settle();
    expect(text(page, ".local-model-state")).toBe("Installed and active");
    expect(element<HTMLButtonElement>(page, "#local-model-download").disabled).toBe(true);
    expect(element<HTMLButtonElement>(page, "#local-model-delete").disabled).toBe(false);
  });

  it("shows a failed download's sentence verbatim and marks the progress failed", async () => {
    const download = deferred<unknown>();
    bridgeAnswering({ local_model_status: async () => status(false), download_local_model: () => download.promise });
    const page = await render(<LocalModelCard />);
    await act(async () => button(page, "Download").click());
    await emit("local-model://download", { modelId: "tumbler", phase: "downloading", downloadedBytes: 5, totalBytes: 10 });
    await act(async () => download.reject("The local model failed <b>SHA-256</b> verification and was not activated."));
    await settle();
    expect(text(page, "#local-model-error")).toBe("The local model failed <b>SHA-256</b> verification and was not activated.");
    expect(page.querySelector("#local-model-error b")).toBeNull();
    expect(element(page, "#local-model-progress").getAttribute("data-phase")).toBe("failed");
    expect(text(page, "#local-model-phase")).toBe("Failed");
    expect(button(page, "Download").disabled).toBe(false);
  });

  it("cancels the running download once and shows the core's sentence when it ends", async () => {
    const download = deferred<unknown>();
    const cancel = deferred<unknown>();
    const invoke = bridgeAnswering({
      local_model_status: async () => status(false),
      download_local_model: () => download.promise,
      cancel_local_model_download: () => cancel.promise,
    });
    const page = await render(<LocalModelCard />);
    expect(page.querySelector("#local-model-cancel")).toBeNull();
    await act(async () => button(page, "Download").click());
    await emit("local-model://download", { modelId: "tumbler", phase: "downloading", downloadedBytes: 5, totalBytes: 10 });
    const stop = element<HTMLButtonElement>(page, "#local-model-cancel");
    expect(stop.textContent).toBe("Cancel");
    await act(async () => {
      stop.click();
      stop.click();
    });
    await settle();
    expect(callsOf(invoke, "cancel_local_model_download")).toEqual([{ input: { modelId: "tumbler" } }]);
    expect(stop.disabled).toBe(true);

    await act(async () => cancel.resolve({ cancelled: true }));
    await emit("local-model://download", { modelId: "tumbler", phase: "failed", downloadedBytes: 0, totalBytes: 10 });
    await act(async () => download.reject("The local model download was cancelled."));
    await settle();
    expect(text(page, "#local-model-error")).toBe("The local model download was cancelled.");
    expect(element(page, "#local-model-progress").getAttribute("data-phase")).toBe("failed");
    expect(page.querySelector("#local-model-cancel")).toBeNull();
    expect(button(page, "Download").disabled).toBe(false);
  });

  it("keeps Cancel usable when the download had already ended", async () => {
    bridgeAnswering({
      local_model_status: async () => status(false),
      download_local_model: () => new Promise(() => {}),
      cancel_local_model_download: async () => ({ cancelled: false }),
    });
    const page = await render(<LocalModelCard />);
    await act(async () => button(page, "Download").click());
    await emit("local-model://download", { modelId: "tumbler", phase: "downloading", downloadedBytes: 5, totalBytes: 10 });
    await act(async () => element<HTMLButtonElement>(page, "#local-model-cancel").click());
    await settle();
    expect(element<HTMLButtonElement>(page, "#local-model-cancel").disabled).toBe(false);
  });

  // Regression: during "Download and use" the card's own Download stayed
  // enabled, and a second click queued a download that started the moment
  // the user cancelled the first.
  it("keeps Download off while a download started elsewhere runs, and reads the state again after it", async () => {
    let installed = false;
    const invoke = bridgeAnswering({
      local_model_status: async () => status(installed),
      download_local_model: () => new Promise(() => {}),
    });
    const page = await render(<LocalModelCard />);
    expect(button(page, "Download").disabled).toBe(false);
    await emit("local-model://download", { modelId: "tumbler", phase: "downloading", downloadedBytes: 5, totalBytes: 10 });
    expect(button(page, "Download").disabled).toBe(true);
    expect(button(page, "Delete").disabled).toBe(true);
    await act(async () => button(page, "Download").click());
    expect(callsOf(invoke, "download_local_model")).toEqual([]);
    await emit("local-model://download", { modelId: "tumbler", phase: "verifying", downloadedBytes: 10, totalBytes: 10 });
    expect(button(page, "Download").disabled).toBe(true);

    installed = true;
    await emit("local-model://download", { modelId: "tumbler", phase: "complete", downloadedBytes: 10, totalBytes: 10 });
    expect(callsOf(invoke, "local_model_status").length).toBe(2);
    expect(text(page, ".local-model-state")).toBe("Installed and active");
    expect(text(page, ".local-model-status-message")).toBe("Ready & verified.");
  });

  it("keeps what a failed download reached and drops the last attempt's sentence with the next one", async () => {
    const first = deferred<unknown>();
    bridgeAnswering({
      local_model_status: async () => status(false),
      download_local_model: () => first.promise,
    });
    const page = await render(<LocalModelCard />);
    await act(async () => button(page, "Download").click());
    await emit("local-model://download", { modelId: "tumbler", phase: "downloading", downloadedBytes: 6, totalBytes: 10 });
    // The core reports the failure with no bytes: its partial file is gone.
    await emit("local-model://download", { modelId: "tumbler", phase: "failed", downloadedBytes: 0, totalBytes: 10 });
    await act(async () => first.reject("The local model download was cancelled."));
    await settle();
    expect(text(page, "#local-model-phase")).toBe("Failed");
    expect(text(page, "#local-model-bytes")).toBe("6 of 10 bytes");
    expect(element<HTMLProgressElement>(page, "#local-model-progress progress").value).toBe(6);
    expect(text(page, "#local-model-error")).toBe("The local model download was cancelled.");

    // The next attempt, here started by the provider step: the stale line goes.
    await emit("local-model://download", { modelId: "tumbler", phase: "downloading", downloadedBytes: 1, totalBytes: 10 });
    expect(page.querySelector("#local-model-error")).toBeNull();
    expect(text(page, "#local-model-bytes")).toBe("1 of 10 bytes");
  });

  it("deletes once and shows the status the core answers", async () => {
    const removal = deferred<unknown>();
    const invoke = bridgeAnswering({
      local_model_status: async () => status(true),
      delete_local_model: () => removal.promise,
    });
    const page = await render(<LocalModelCard />);
    const remove = button(page, "Delete");
    await act(async () => {
      remove.click();
      remove.click();
    });
    await act(async () => removal.resolve(status(false)));
    await settle();
    expect(callsOf(invoke, "delete_local_model")).toEqual([{ input: { modelId: "tumbler" } }]);
    expect(text(page, ".local-model-state")).toBe("Not installed");
  });

  it("says a restart is needed once a local-model command finds the engine stopped", async () => {
    bridgeAnswering({
      local_model_status: async () => status(true),
      reflex_warm: async () => Promise.reject(ENGINE_STOPPED_SENTENCE),
    });
    const page = await render(
      <>
        <LocalModelCard />
        <VoicePanel />
      </>,
    );
    expect(page.querySelector("#local-model-restart")).toBeNull();
    await act(async () => button(page, "Warm").click());
    await settle();
    expect(text(page, "#voice-error")).toBe(ENGINE_STOPPED_SENTENCE);
    expect(text(page, "#local-model-restart")).toBe(RESTART_NEEDED_SENTENCE);
  });

  it("names the place of a malformed status reply", async () => {
    const broken = { ...status(false), consent: { ...status(false).consent, limits: 3 } };
    bridgeAnswering({ local_model_status: async () => broken });
    const page = await render(<LocalModelCard />);
    expect(text(page, "#local-model-error")).toBe(
      "The core answered local_model_status with a value of the wrong shape: reply.consent.limits is missing or has the wrong type.",
    );
    expect(page.querySelector("#local-model-download")).toBeNull();
  });

  it("works out percent, speed and time left from the first and latest records", () => {
    const cases: ReadonlyArray<[string, [number, number], [number, number], number, { percent: number; speed: string | null; left: string | null }]> = [
      ["just started", [0, 0], [500, 1_000_000], 100_000_000, { percent: 1, speed: null, left: null }],
      ["one MiB a second", [0, 0], [10_000, 10 * 1024 ** 2], 100 * 1024 ** 2, { percent: 10, speed: "1.0 MiB/s", left: "2 min" }],
      ["nearly done", [0, 0], [60_000, 99 * 1024 ** 2], 100 * 1024 ** 2, { percent: 99, speed: "1.6 MiB/s", left: "1 s" }],
      ["no total", [0, 0], [2_000, 1_024_000], 0, { percent: 0, speed: "500 KiB/s", left: "1 s" }],
    ];
    for (const [name, [t0, b0], [t1, b1], total, expected] of cases)
      expect(downloadFigures({ at: t0, bytes: b0 }, { at: t1, bytes: b1 }, total), name).toEqual(expected);
  });
});
