// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, callsOf, click, element, emitEvent, render, text, unmount } from "../testing/dom";
import { CompanionPanel } from "./CompanionPanel";

afterEach(() => unmount());

function status(changes: Record<string, unknown> = {}) {
  return {
    installedRuntime: true,
    deviceScope: "this-installation-0123456789ab",
    closeToTray: false,
    launchAtLoginDesired: false,
    launchAtLoginEnabled: true,
    launchAtLoginState: "enabled-outside-talix",
    notificationsEnabled: false,
    windowVisible: true,
    processMode: "foreground-only",
    trayStatus: "foreground only | continuity inactive | no trusted devices | scheduler inactive",
    listenerStatus: "inactive",
    listenerDetail: "Continuity starts when background companion mode or Sync is enabled.",
    trustedDeviceCount: 0,
    pendingOutboundCount: 0,
    lastContinuityEventAt: null,
    lastContinuitySignalAt: null,
    lastNotificationAt: null,
    startCount: 3,
    startedInBackground: false,
    lastError: null,
    updatedAt: "2026-12-28T10:00:00Z",
    ...changes,
  };
}

describe("Background companion settings", () => {
  it("shows the core's status and sends all three settings on a change", async () => {
    const invoke = bridgeAnswering({
      read_background_companion_status: async () => status(),
      update_background_companion_settings: async () =>
        status({ closeToTray: true, processMode: "foreground-companion", listenerStatus: "local-only" }),
    });
    const page = await render(<CompanionPanel />);
    expect(text(page, "#companion-launch-state")).toBe("On, set up outside TALIX OS");
    expect(text(page, "#companion-process-mode")).toBe("TALIX OS stops with its window");
    expect(text(page, "#companion-tray-status")).toBe(
      "The scheduler is not runningDetailsforeground only | continuity inactive | no trusted devices | scheduler inactive",
    );
    await click(element<HTMLInputElement>(page, "#companion-close-to-tray"));
    expect(callsOf(invoke, "update_background_companion_settings")).toEqual([
      { input: { closeToTray: true, launchAtLogin: false, notificationsEnabled: false } },
    ]);
    expect(text(page, "#companion-process-mode")).toBe("TALIX OS keeps running in the tray");
    expect(text(page, "#companion-listener-status")).toBe("On, for this computer only");
  });

  // Regression: the panel showed the core's codes ("Process mode
  // foreground-only", "scheduler 1 active/0 due/0 failed") and a message
  // waiting for a phone that was never paired, as if one would take it.
  it("says the companion's state in words, the tray line under Details", async () => {
    bridgeAnswering({
      read_background_companion_status: async () =>
        status({
          trayStatus: "foreground only | continuity inactive | no trusted devices | scheduler 1 active/0 due/0 failed",
          pendingOutboundCount: 1,
        }),
    });
    const page = await render(<CompanionPanel />);
    expect(page.querySelector("#companion-tray-status")?.firstChild?.textContent).toBe("1 prompt active, 0 due now, 0 failed");
    expect(text(page, "#companion-trusted-devices")).toBe("No phone is paired");
    expect(text(page, "#companion-pending-outbound")).toBe("1 message, sent once a phone is paired");
    expect(text(page, "#companion-last-activity")).toBe("Never");
    expect(element(page, "#companion-process-mode").getAttribute("data-mode")).toBe("foreground-only");
  });

  it("shows a refusal as the core's sentence and keeps the old state", async () => {
    bridgeAnswering({
      read_background_companion_status: async () => status(),
      update_background_companion_settings: async () => {
        throw "Windows login launch could not be enabled.";
      },
    });
    const page = await render(<CompanionPanel />);
    await click(element<HTMLInputElement>(page, "#companion-launch-at-login"));
    expect(text(page, "#companion-error")).toBe("Windows login launch could not be enabled.");
    expect(element<HTMLInputElement>(page, "#companion-launch-at-login").checked).toBe(false);
  });

  it("reads the phone counts again when a phone is revoked", async () => {
    let phones = 2;
    const invoke = bridgeAnswering({ read_background_companion_status: async () => status({ trustedDeviceCount: phones }) });
    const page = await render(<CompanionPanel />);
    expect(text(page, "#companion-trusted-devices")).toBe("2");
    phones = 1;
    await emitEvent("ondova://pairing-revoked", { reason: "phone-self-revoke" });
    expect(callsOf(invoke, "read_background_companion_status")).toHaveLength(2);
    expect(text(page, "#companion-trusted-devices")).toBe("1");
  });
});
