import { useCallback, useEffect, useState } from "react";
import { onPairingRevoked, readCompanionStatus, updateCompanionSettings, type CompanionSettings, type CompanionStatus } from "../bridge/companion";
import { errorSentence } from "../bridge/talix";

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
            <dd id="companion-launch-state">{status.launchAtLoginState}</dd>
            <dt>Process mode</dt>
            <dd id="companion-process-mode">{status.processMode}</dd>
            <dt>Tray</dt>
            <dd id="companion-tray-status">{status.trayStatus}</dd>
            <dt>Continuity listener</dt>
            <dd id="companion-listener-status">{status.listenerStatus}</dd>
            <dd id="companion-listener-detail">{status.listenerDetail}</dd>
            <dt>Trusted phones</dt>
            <dd id="companion-trusted-devices">{status.trustedDeviceCount}</dd>
            <dt>Messages waiting for the phone</dt>
            <dd id="companion-pending-outbound">{status.pendingOutboundCount}</dd>
            <dt>Last phone activity</dt>
            <dd id="companion-last-activity">{status.lastContinuitySignalAt ?? "none"}</dd>
            <dt>Last notification</dt>
            <dd id="companion-last-notification">{status.lastNotificationAt ?? "none"}</dd>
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
