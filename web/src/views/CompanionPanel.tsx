import { useCallback, useEffect, useState } from "react";
import { onPairingRevoked, readCompanionStatus, updateCompanionSettings, type CompanionSettings, type CompanionStatus } from "../bridge/companion";
import { errorSentence } from "../bridge/talix";
import { codeWords, localTime } from "./words";

// The core's states in words; the codes stay in data attributes, the tray's
// own status line under Details.
const LAUNCH_WORDS: Readonly<Record<string, string>> = {
  enabled: "On",
  disabled: "Off",
  "enabled-outside-talix": "On, set up outside TALIX OS",
  "registration-missing": "Asked for, but the login entry is missing; turn it off and on again",
  unavailable: "Not available on this computer",
};
const MODE_WORDS: Readonly<Record<string, string>> = {
  "foreground-only": "TALIX OS stops with its window",
  "foreground-companion": "TALIX OS keeps running in the tray",
  "background-companion": "Running in the tray with the window hidden",
};
const LISTENER_WORDS: Readonly<Record<string, string>> = {
  inactive: "Off",
  active: "On",
  "local-only": "On, for this computer only",
};

/** The scheduler's part of the tray line ("scheduler 1 active/0 due/0 failed") in words. */
export function schedulerWords(trayStatus: string): string {
  const part = trayStatus.split(" | ").find((p) => p.startsWith("scheduler ")) ?? "";
  const counts = /^scheduler (\d+) active\/(\d+) due\/(\d+) failed$/.exec(part);
  if (counts !== null) {
    const [active, due, failed] = [counts[1], counts[2], counts[3]].map(Number) as [number, number, number];
    if (active + due + failed === 0) return "None set up";
    const prompts = (n: number) => `${n} ${n === 1 ? "prompt" : "prompts"}`;
    return [`${prompts(active)} active`, `${due} due now`, `${failed} failed`].join(", ");
  }
  if (part === "scheduler inactive") return "The scheduler is not running";
  if (part === "scheduler quarantined") return "Paused until an account is signed in";
  if (part === "scheduler error") return "The scheduler stopped on an error";
  return "Not known";
}

/** The messages waiting for the phone, said with whether a phone can take them. */
export function waitingWords(pending: number, phones: number): string {
  if (pending === 0) return "None";
  const messages = `${pending} ${pending === 1 ? "message" : "messages"}`;
  return phones === 0 ? `${messages}, sent once a phone is paired` : messages;
}

/**
 * Settings › Background companion: close to tray, launch at login and phone
 * notifications, with what the core reports back: whether the login entry is
 * really registered, the process mode, the tray's status line, the
 * continuity listener and the signed-in account's phone counts and last
 * activity. A revoked phone refreshes the counts.
 */
export function CompanionPanel() {
  const [status, setStatus] = useState<CompanionStatus | null>(null);
  const [sentence, setSentence] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    readCompanionStatus().then(setStatus, (error: unknown) => setSentence(errorSentence(error)));
  }, []);
  useEffect(() => {
    load();
    return onPairingRevoked(load);
  }, [load]);

  const change = async (patch: Partial<CompanionSettings>) => {
    if (status === null) return;
    setBusy(true);
    setSentence(null);
    try {
      setStatus(
        await updateCompanionSettings({
          closeToTray: status.closeToTray,
          launchAtLogin: status.launchAtLoginDesired,
          notificationsEnabled: status.notificationsEnabled,
          ...patch,
        }),
      );
    } catch (error) {
      setSentence(errorSentence(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section aria-labelledby="companion-title" id="companion">
      <h2 id="companion-title">Background companion</h2>
      {status !== null && (
        <>
          <label>
            <input
              type="checkbox"
              id="companion-close-to-tray"
              checked={status.closeToTray}
              disabled={busy}
              onChange={(e) => change({ closeToTray: e.target.checked })}
            />
            Keep running in the tray when the window closes
          </label>
          <label>
            <input
              type="checkbox"
              id="companion-launch-at-login"
              checked={status.launchAtLoginDesired}
              disabled={busy}
              onChange={(e) => change({ launchAtLogin: e.target.checked })}
            />
            Start at login
          </label>
          <label>
            <input
              type="checkbox"
              id="companion-notifications"
              checked={status.notificationsEnabled}
              disabled={busy}
              onChange={(e) => change({ notificationsEnabled: e.target.checked })}
            />
            Notify me of phone messages while the window is hidden
          </label>
          <dl>
            <dt>Launch at login</dt>
            <dd id="companion-launch-state" data-state={status.launchAtLoginState}>
              {codeWords(status.launchAtLoginState, LAUNCH_WORDS)}
            </dd>
            <dt>When the window closes</dt>
            <dd id="companion-process-mode" data-mode={status.processMode}>
              {codeWords(status.processMode, MODE_WORDS)}
            </dd>
            <dt>Scheduled prompts</dt>
            <dd id="companion-tray-status">
              {schedulerWords(status.trayStatus)}
              <details className="companion-tray-line">
                <summary>Details</summary>
                <code>{status.trayStatus}</code>
              </details>
            </dd>
            <dt>Continuity listener</dt>
            <dd id="companion-listener-status" data-status={status.listenerStatus}>
              {codeWords(status.listenerStatus, LISTENER_WORDS)}
            </dd>
            <dd id="companion-listener-detail">{status.listenerDetail}</dd>
            <dt>Trusted phones</dt>
            <dd id="companion-trusted-devices">{status.trustedDeviceCount === 0 ? "No phone is paired" : status.trustedDeviceCount}</dd>
            <dt>Messages waiting for the phone</dt>
            <dd id="companion-pending-outbound">{waitingWords(status.pendingOutboundCount, status.trustedDeviceCount)}</dd>
            <dt>Last phone activity</dt>
            <dd id="companion-last-activity">{localTime(status.lastContinuitySignalAt, "Never")}</dd>
            <dt>Last notification</dt>
            <dd id="companion-last-notification">{localTime(status.lastNotificationAt, "Never")}</dd>
          </dl>
          {status.lastError !== null && <p id="companion-last-error">{status.lastError}</p>}
        </>
      )}
      {sentence !== null && (
        <p role="alert" id="companion-error">
          {sentence}
        </p>
      )}
    </section>
  );
}
