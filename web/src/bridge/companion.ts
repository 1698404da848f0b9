// The desktop companion: its status document and the settings command that
// turns close to tray, launch at login and notifications on or off. Answers
// are checked for the fields the view reads; the core's sentences pass
// through unchanged.
import { flag, integer, optionalText, record, text } from "./shape";
import { invoke, listen, type Unlisten } from "./talix";

export interface CompanionStatus {
  readonly closeToTray: boolean;
  readonly launchAtLoginDesired: boolean;
  readonly launchAtLoginEnabled: boolean | null;
  readonly launchAtLoginState: string;
  readonly notificationsEnabled: boolean;
  readonly windowVisible: boolean;
  readonly processMode: string;
  readonly trayStatus: string;
  readonly listenerStatus: string;
  readonly listenerDetail: string;
  readonly trustedDeviceCount: number;
  readonly pendingOutboundCount: number;
  readonly lastContinuityEventAt: string | null;
  readonly lastContinuitySignalAt: string | null;
  readonly lastNotificationAt: string | null;
  readonly startCount: number;
  readonly startedInBackground: boolean;
  readonly lastError: string | null;
  readonly updatedAt: string;
}

export interface CompanionSettings {
  readonly closeToTray: boolean;
  readonly launchAtLogin: boolean;
  readonly notificationsEnabled: boolean;
}

function parseStatus(value: unknown): CompanionStatus {
  const where = "companion status";
  const o = record(value, where);
  const launch = o["launchAtLoginEnabled"];
  return {
    closeToTray: flag(o, "closeToTray", where),
    launchAtLoginDesired: flag(o, "launchAtLoginDesired", where),
    launchAtLoginEnabled: typeof launch === "boolean" ? launch : null,
    launchAtLoginState: text(o, "launchAtLoginState", where),
    notificationsEnabled: flag(o, "notificationsEnabled", where),
    windowVisible: flag(o, "windowVisible", where),
    processMode: text(o, "processMode", where),
    trayStatus: text(o, "trayStatus", where),
    listenerStatus: text(o, "listenerStatus", where),
    listenerDetail: text(o, "listenerDetail", where),
    trustedDeviceCount: integer(o, "trustedDeviceCount", where),
    pendingOutboundCount: integer(o, "pendingOutboundCount", where),
    lastContinuityEventAt: optionalText(o, "lastContinuityEventAt", where),
    lastContinuitySignalAt: optionalText(o, "lastContinuitySignalAt", where),
    lastNotificationAt: optionalText(o, "lastNotificationAt", where),
    startCount: integer(o, "startCount", where),
    startedInBackground: flag(o, "startedInBackground", where),
    lastError: optionalText(o, "lastError", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

export async function readCompanionStatus(): Promise<CompanionStatus> {
  return parseStatus(await invoke("read_background_companion_status"));
}

export async function updateCompanionSettings(input: CompanionSettings): Promise<CompanionStatus> {
  return parseStatus(await invoke("update_background_companion_settings", { input }));
}

/** Calls `handler` when a trusted phone was revoked. */
export function onPairingRevoked(handler: () => void): Unlisten {
  return listen("ondova://pairing-revoked", () => handler());
}
