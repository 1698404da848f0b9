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
// The core gives up on the release channel after this long.
export const CHECK_LIMIT_SECONDS = 30;
export const CHANNEL_UNREACHABLE_PLAIN =
  "The TALIX OS release channel could not be reached. Check this computer's internet connection, then try again.";
export const CHECK_FAILED_PLAIN = "The release channel's answer could not be read, so no update was found. Try again later.";

/** The plain sentence for a failed check; the core's own goes under Details. */
export function checkFailurePlain(sentence: string): string {
  return sentence.startsWith("Unable to reach update manifest") ? CHANNEL_UNREACHABLE_PLAIN : CHECK_FAILED_PLAIN;
}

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
  const [checkFailure, setCheckFailure] = useState<string | null>(null);
  const [checkingFor, setCheckingFor] = useState<number | null>(null);
  const checking = checkingFor !== null;
  const poll = useRef<number | null>(null);
  useEffect(() => {
    if (checkingFor === null) return;
    const tick = window.setInterval(() => setCheckingFor((n) => (n === null ? null : n + 1)), 1000);
    return () => window.clearInterval(tick);
  }, [checking]);

  const stopPolling = useCallback(() => {
    if (poll.current !== null) window.clearInterval(poll.current);
    poll.current = null;
  }, []);
  useEffect(() => stopPolling, [stopPolling]);

  const fail = (error: unknown) => setSentence(errorSentence(error));

  const check = async () => {
    setBusy("Checking…");
    setSentence(null);
    setCheckFailure(null);
    setCheckingFor(0);
    try {
      const manifest = await checkUpdateManifest(await readManifestUrl());
      setPublished(manifest.version);
    } catch (error) {
      const said = errorSentence(error);
      if (said === SIGN_IN_SENTENCE) setSentence(said);
      else setCheckFailure(said);
    } finally {
      setCheckingFor(null);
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
      {checkingFor !== null ? (
        <div id="updates-busy" className="updates-checking" aria-busy="true">
          <p>
            Checking the release channel… {checkingFor} s (at most {CHECK_LIMIT_SECONDS} s)
          </p>
          <progress id="updates-check-progress" max={CHECK_LIMIT_SECONDS} value={Math.min(checkingFor, CHECK_LIMIT_SECONDS)} />
        </div>
      ) : (
        busy !== null && <p id="updates-busy">{busy}</p>
      )}
      {checkFailure !== null && (
        <div className="updates-error" role="alert" id="updates-check-error">
          <p className="updates-check-plain">{checkFailurePlain(checkFailure)}</p>
          <button type="button" id="updates-try-again" className="primary" onClick={check} disabled={busy !== null}>
            Try again
          </button>
          <details className="error-details">
            <summary>Details</summary>
            <p className="error-original">{checkFailure}</p>
          </details>
        </div>
      )}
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
