import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import {
  cancelLocalModelDownload,
  deleteLocalModel,
  downloadLocalModel,
  isEngineStopped,
  listenDownloadProgress,
  localModelStatus,
  subscribeEngineState,
  type LocalModelDownloadProgress,
  type LocalModelInfo,
  type LocalModelStatus,
} from "../bridge/local";
import { errorSentence } from "../bridge/talix";
import { AddModelFile, ModelChoiceActions, useModelChoice } from "./LocalModelChoice";

export const RESTART_NEEDED_SENTENCE =
  "Restart needed: the built-in model's engine has stopped. Restart TALIX OS to use the model again.";

const PHASE_LABELS: Record<LocalModelDownloadProgress["phase"], string> = {
  downloading: "Downloading",
  verifying: "Verifying",
  complete: "Complete",
  failed: "Failed",
};

const CONSENT_ROWS: ReadonlyArray<{ key: keyof LocalModelStatus["consent"]; label: string }> = [
  { key: "downloadSize", label: "Download size" },
  { key: "diskUse", label: "Disk use" },
  { key: "cpuUse", label: "CPU use" },
  { key: "removal", label: "Removal" },
  { key: "limits", label: "Limits" },
];

/** Whether the engine has stopped in this process, kept current. */
export function useEngineStopped(): boolean {
  return useSyncExternalStore(subscribeEngineState, isEngineStopped);
}

/**
 * Runs one action at a time: a second start while one runs is ignored, even
 * when it comes before React has re-rendered the disabled button.
 */
export function useOneAtATime() {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const start = (action: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    action().finally(() => {
      running.current = false;
      setBusy(false);
    });
  };
  return { busy, start };
}

/** One progress record and when it arrived. */
export interface ProgressSample {
  readonly at: number;
  readonly bytes: number;
}

function sizeText(bytes: number): string {
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(1)} GiB`;
  if (bytes >= 1024 ** 2) return `${(bytes / 1024 ** 2).toFixed(1)} MiB`;
  return `${Math.round(bytes / 1024)} KiB`;
}

function durationText(seconds: number): string {
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

/**
 * Percent, speed and time left of a download from its first and latest
 * progress records (speed over the whole transfer so far, so one slow
 * moment does not swing the estimate); speed and time left are null until
 * a second has passed.
 */
export function downloadFigures(
  first: ProgressSample,
  latest: ProgressSample,
  total: number,
): { percent: number; speed: string | null; left: string | null } {
  const percent = total > 0 ? Math.min(100, Math.floor((latest.bytes / total) * 100)) : 0;
  const seconds = (latest.at - first.at) / 1000;
  const moved = latest.bytes - first.bytes;
  if (seconds < 1 || moved <= 0) return { percent, speed: null, left: null };
  const rate = moved / seconds;
  return { percent, speed: `${sizeText(rate)}/s`, left: durationText(Math.max(0, total - latest.bytes) / rate) };
}

function DownloadProgress({
  progress,
  first,
  latest,
  onCancel,
  cancelling,
}: {
  progress: LocalModelDownloadProgress;
  first: ProgressSample | null;
  latest: ProgressSample | null;
  onCancel: (() => void) | null;
  cancelling: boolean;
}) {
  const figures = first !== null && latest !== null ? downloadFigures(first, latest, progress.totalBytes) : null;
  return (
    <div className="local-model-progress" id="local-model-progress" data-phase={progress.phase}>
      <span id="local-model-phase">{PHASE_LABELS[progress.phase]}</span>{" "}
      <progress value={progress.downloadedBytes} max={progress.totalBytes || 1} />{" "}
      {progress.phase === "downloading" && figures !== null && <span id="local-model-percent">{figures.percent}%</span>}{" "}
      <span id="local-model-bytes">
        {progress.downloadedBytes.toLocaleString("en")} of {progress.totalBytes.toLocaleString("en")} bytes
      </span>
      {progress.phase === "downloading" && figures?.speed != null && (
        <span id="local-model-speed">
          {" "}
          · {figures.speed} · about {figures.left} left
        </span>
      )}
      {onCancel !== null && progress.phase === "downloading" && (
        <button type="button" id="local-model-cancel" disabled={cancelling} onClick={onCancel}>
          Cancel
        </button>
      )}
    </div>
  );
}

function ModelRow({ model, children }: { model: LocalModelInfo; children?: React.ReactNode }) {
  return (
    <li className="local-model" data-model={model.id}>
      <strong className="local-model-label">{model.label}</strong>{" "}
      <span className="local-model-state" data-installed={model.installed} data-active={model.active}>
        {model.active ? "Installed and active" : model.installed ? "Installed" : "Not installed"}
      </span>
      <p className="local-model-status-message">{model.statusMessage}</p>
      <p>
        Size: <span className="local-model-size">{model.sizeLabel}</span>
      </p>
      {model.licenseName !== "" && (
      <p>
        Licence:{" "}
        <a className="local-model-license" href={model.licenseUrl} target="_blank" rel="noreferrer">
          {model.licenseName}
        </a>{" "}
        ·{" "}
        <a className="local-model-card-link" href={model.modelCardUrl} target="_blank" rel="noreferrer">
          Model card
        </a>
      </p>
      )}
      {children}
    </li>
  );
}

/**
 * The built-in model in provider setup: what it is, what downloading it
 * costs, its download with live progress, and its removal. Sentences from the
 * core are shown exactly as received.
 */
export function LocalModelCard() {
  const [status, setStatus] = useState<LocalModelStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<LocalModelDownloadProgress | null>(null);
  const [samples, setSamples] = useState<{ first: ProgressSample; latest: ProgressSample } | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const cancelAsked = useRef(false);
  // The latest progress record, for the listener (which outlives renders).
  const progressRef = useRef<LocalModelDownloadProgress | null>(null);
  const action = useOneAtATime();
  const stopped = useEngineStopped();
  const choice = useModelChoice(setStatus);

  useEffect(() => {
    let live = true;
    localModelStatus().then(
      (s) => live && setStatus(s),
      (e: unknown) => live && setError(errorSentence(e)),
    );
    let unlisten: (() => void) | undefined;
    try {
      unlisten = listenDownloadProgress((p) => {
        if (!live) return;
        const running = (phase: LocalModelDownloadProgress["phase"]) => phase === "downloading" || phase === "verifying";
        setProgress((now) => {
          // The core reports a failure with no bytes (the partial file is
          // gone); the bar keeps how far the attempt got.
          if (p.phase === "failed" && now !== null && now.modelId === p.modelId && running(now.phase))
            return { ...p, downloadedBytes: Math.max(now.downloadedBytes, p.downloadedBytes) };
          return p;
        });
        // A new attempt, whoever started it: the last one's sentence
        // ("cancelled", say) no longer holds.
        const before = progressRef.current;
        progressRef.current = p;
        if (p.phase === "downloading" && (before === null || !running(before.phase))) setError(null);
        if (p.phase !== "downloading") {
          cancelAsked.current = false;
          setCancelling(false);
        }
        // Installed or not, the model's state changed: read it again, also
        // when another view started the download.
        if (p.phase === "complete" || p.phase === "failed")
          localModelStatus().then(
            (s) => live && setStatus(s),
            () => {},
          );
        const sample = { at: Date.now(), bytes: p.downloadedBytes };
        setSamples((now) => (now === null || p.phase !== "downloading" ? { first: sample, latest: sample } : { ...now, latest: sample }));
      });
    } catch {
      // Outside the TALIX OS window there are no events; the status read
      // above already says why.
    }
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const model = status?.models.find((m) => m.id === "tumbler") ?? status?.models[0];
  // One download at a time, whoever started it (this card or "Download and
  // use" in the provider step): the lane would run a second one the moment
  // the first ends or is cancelled.
  const downloadRunning = progress !== null && (progress.phase === "downloading" || progress.phase === "verifying");

  // Stops the running download, whichever view started it; the download
  // itself then fails with the core's sentence and its partial file is gone.
  const cancel = (modelId: string) => {
    if (cancelAsked.current) return;
    cancelAsked.current = true;
    setCancelling(true);
    const again = () => {
      cancelAsked.current = false;
      setCancelling(false);
    };
    cancelLocalModelDownload(modelId).then(
      (running) => {
        if (!running) again();
      },
      (e: unknown) => {
        again();
        setError(errorSentence(e));
      },
    );
  };

  const run = (command: (id: string) => Promise<LocalModelStatus>, id: string, download: boolean) =>
    action.start(async () => {
      setError(null);
      if (download) {
        progressRef.current = null;
        setProgress(null);
        setSamples(null);
        cancelAsked.current = false;
        setCancelling(false);
      }
      try {
        setStatus(await command(id));
      } catch (e) {
        setError(errorSentence(e));
        if (download) setProgress((p) => (p === null ? p : { ...p, phase: "failed" }));
      }
    });

  return (
    <section className="local-model-card" aria-labelledby="local-model-title">
      <h2 id="local-model-title">Built-in model</h2>
      {stopped && (
        <p className="provider-warning" id="local-model-restart" role="alert">
          {RESTART_NEEDED_SENTENCE}
        </p>
      )}
      {status === null && error === null && <p aria-busy="true">Reading the built-in model's status…</p>}
      {status !== null && (
        <>
          <ul className="local-models">
            {status.models.map((m) => (
              <ModelRow key={m.id} model={m}>
                <ModelChoiceActions model={m} choice={choice} blocked={action.busy || downloadRunning} />
              </ModelRow>
            ))}
          </ul>
          <AddModelFile choice={choice} blocked={action.busy || downloadRunning} />
          <p id="local-model-runtime" data-supported={status.runtimeSupported}>
            {status.runtimeMessage}
          </p>
          <dl className="facts local-model-consent" id="local-model-consent">
            {CONSENT_ROWS.map((row) => (
              <div key={row.key}>
                <dt>{row.label}</dt>
                <dd id={`local-model-consent-${row.key}`}>{status.consent[row.key]}</dd>
              </div>
            ))}
          </dl>
          {model !== undefined && (
            <div className="form-actions">
              <button
                type="button"
                className="primary"
                id="local-model-download"
                disabled={action.busy || downloadRunning || !status.runtimeSupported || model.installed}
                onClick={() => run(downloadLocalModel, model.id, true)}
              >
                Download
              </button>
              <button
                type="button"
                id="local-model-delete"
                disabled={action.busy || downloadRunning || !model.installed}
                onClick={() => run(deleteLocalModel, model.id, false)}
              >
                Delete
              </button>
            </div>
          )}
        </>
      )}
      {progress !== null && (
        <DownloadProgress
          progress={progress}
          first={samples?.first ?? null}
          latest={samples?.latest ?? null}
          cancelling={cancelling}
          onCancel={() => cancel(progress.modelId)}
        />
      )}
      {error !== null && (
        <p className="form-error" id="local-model-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
