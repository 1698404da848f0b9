import { useCallback, useEffect, useRef, useState } from "react";
import { errorSentence } from "../bridge/talix";
import {
  checkUpdateManifest,
  downloadLinuxUpdate,
  installLinuxUpdate,
  readLinuxUpdateProgress,
  readManifestUrl,
  restartAfterLinuxUpdate,
  revealLinuxUpdate,
  SIGN_IN_SENTENCE,
  type Download,
  type PackageKind,
  type Progress,
} from "../bridge/updates";
import { SignInAction } from "./navigation";

/** The version of this build, compared with the published one. */
export const CURRENT_VERSION = "0.2.50";
export const INSTALL_PROMPT = "Approve the system authentication prompt to install the update.";
// How often the download's progress is read while it runs.
const PROGRESS_POLL_MS = 500;

/**
 * Settings › Updates: check the published release against this version,
 * download the Debian package or the AppImage with its progress, install the
 * package after the administrator's consent, then restart; an AppImage is
 * revealed in its folder. The core's sentences are shown as received.
 */
export function UpdatesPanel() {
  const [published, setPublished] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [download, setDownload] = useState<Download | null>(null);
  const [installed, setInstalled] = useState<string | null>(null);
  const poll = useRef<number | null>(null);

  const stopPolling = useCallback(() => {
    if (poll.current !== null) window.clearInterval(poll.current);
    poll.current = null;
  }, []);
  useEffect(() => stopPolling, [stopPolling]);

  const fail = (error: unknown) => setSentence(errorSentence(error));

  const check = async () => {
    setBusy("Checking…");
    setSentence(null);
    try {
      const manifest = await checkUpdateManifest(await readManifestUrl());
      setPublished(manifest.version);
    } catch (error) {
      fail(error);
    } finally {
      setBusy(null);
    }
  };

  const fetchPackage = async (kind: PackageKind) => {
    if (published === null) return;
    setBusy("Downloading…");
    setSentence(null);
    setDownload(null);
    stopPolling();
    poll.current = window.setInterval(() => {
      readLinuxUpdateProgress(kind).then(setProgress, () => undefined);
    }, PROGRESS_POLL_MS);
    try {
      setDownload(await downloadLinuxUpdate(kind, published));
      setProgress(await readLinuxUpdateProgress(kind));
    } catch (error) {
      fail(error);
    } finally {
      stopPolling();
      setBusy(null);
    }
  };

  const install = async () => {
    if (download === null) return;
    setBusy(INSTALL_PROMPT);
    setSentence(null);
    try {
      const done = await installLinuxUpdate(download.downloadId);
      setInstalled(done.message);
    } catch (error) {
      fail(error);
    } finally {
      setBusy(null);
    }
  };

  const newer = published !== null && isNewer(published, CURRENT_VERSION);
  return (
    <section className="updates" aria-labelledby="updates-title">
      <h2 id="updates-title">Updates</h2>
      <dl className="facts">
        <div>
          <dt>This version</dt>
          <dd id="updates-current">{CURRENT_VERSION}</dd>
        </div>
        <div>
          <dt>Published</dt>
          <dd id="updates-published">{published ?? "Not checked"}</dd>
        </div>
      </dl>
      <button type="button" id="updates-check" onClick={check} disabled={busy !== null}>
        Check
      </button>
      {newer && (
        <>
          <button type="button" id="updates-download-deb" onClick={() => fetchPackage("deb")} disabled={busy !== null}>
            Download
          </button>
          <button
            type="button"
            id="updates-download-appimage"
            onClick={() => fetchPackage("appimage")}
            disabled={busy !== null}
          >
            Download AppImage
          </button>
        </>
      )}
      {busy !== null && <p id="updates-busy">{busy}</p>}
      {progress !== null && progress.phase === "downloading" && (
        <progress id="updates-progress" max={progress.total || 1} value={progress.received} />
      )}
      {download !== null && (
        <p id="updates-downloaded">
          Verified <span id="updates-file-name">{download.fileName}</span>
        </p>
      )}
      {download !== null && download.kind === "deb" && installed === null && (
        <button type="button" id="updates-install" onClick={install} disabled={busy !== null}>
          Install
        </button>
      )}
      {download !== null && download.kind === "appimage" && (
        <button type="button" id="updates-reveal" onClick={() => revealLinuxUpdate(download.downloadId).catch(fail)}>
          Reveal
        </button>
      )}
      {installed !== null && (
        <>
          <p id="updates-installed">{installed}</p>
          <button type="button" id="updates-restart" onClick={() => restartAfterLinuxUpdate().catch(fail)}>
            Restart
          </button>
        </>
      )}
      {sentence !== null && (
        <p className="updates-error" role="alert" id="updates-error">
          {sentence}
        </p>
      )}
      {sentence === SIGN_IN_SENTENCE && (
        <SignInAction id="updates-sign-in" />
      )}
    </section>
  );
}

/** The first three numbers compared in order, as the core compares them. */
export function isNewer(candidate: string, current: string): boolean {
  const parts = (v: string) =>
    [0, 1, 2].map((i) => {
      const part = (v.split(".")[i] ?? "").replace(/^\+/, "");
      return /^[0-9]+$/.test(part) ? BigInt(part) : 0n;
    });
  const a = parts(candidate);
  const b = parts(current);
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i]! > b[i]!;
  return false;
}
