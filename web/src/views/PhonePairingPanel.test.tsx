// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coreSentence, button, callsOf, click, deferred, element, emitEvent, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { device, deviceState, NOW_MS, phoneLinkBridge, session, summary } from "../testing/phoneLink";
import { qrModules } from "./PairingQr";
import { SUMMARY_POLL_MS } from "./PhoneLinkArea";
import { countdownText, PAIRING_POLL_MS, revocationNotice } from "./PhonePairingPanel";
import { PAIRING_REVOKED_EVENT } from "../bridge/phoneLinkCommands";

beforeEach(() => {
  // Only the clock and the intervals are faked: the tests' own settling
  // still runs on real timeouts.
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"], now: NOW_MS });
});

afterEach(() => {
  unmount();
  vi.useRealTimers();
});

async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
}

function darkModules(container: HTMLElement, selector: string): number {
  const d = element<SVGPathElement>(container, `${selector} path`).getAttribute("d") ?? "";
  return d.split("M").length - 1;
}

const PIXEL = device("phone.pixel", "Pixel 8");

describe("phone pairing", () => {
  it("makes a code with progress, shows its QR, code, server and countdown, and lists the phone that scanned it", async () => {
    const made = deferred<unknown>();
    let phones: unknown[] = [];
    let active: unknown = null;
    const invoke = phoneLinkBridge({
      read_ondova_pairing_device_state: async () => deviceState(phones, active),
      create_ondova_pairing_session: () => made.promise,
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-devices-none")).toBe("No phone is paired yet.");

    const pair = button(container, "Pair a phone");
    await click(pair);
    expect(pair.disabled).toBe(true);
    expect(text(container, "#phone-pairing-progress")).toContain("once the check that a phone can reach this desktop has ended");

    const fresh = session("K7Q2-M9XD");
    active = fresh;
    made.resolve(fresh);
    await settle();
    expect(text(container, "#phone-pairing-progress")).toBe(null);
    expect(text(container, "#phone-pairing-code")).toBe("K7Q2-M9XD");
    expect(text(container, "#phone-pairing-server-url")).toBe("https://desk.tail1234.ts.net");
    expect(text(container, "#phone-pairing-countdown")).toBe("Expires in 5:00");
    // The QR is drawn from the payload text, not from the setup code.
    const modules = qrModules(fresh.qrPayloadText)!;
    expect(element(container, "#phone-pairing-qr").getAttribute("data-modules")).toBe(String(modules.length));
    expect(darkModules(container, "#phone-pairing-qr")).toBe(modules.flat().filter(Boolean).length);
    expect(callsOf(invoke, "create_ondova_pairing_session")).toEqual([{}]);

    // The phone consumes the code: the next read shows it paired and the
    // code gone, and the countdown has moved on meanwhile.
    await advance(PAIRING_POLL_MS - 1000);
    expect(text(container, "#phone-pairing-countdown")).toBe("Expires in 4:58");
    phones = [PIXEL];
    active = null;
    await advance(1000);
    expect(texts(container, ".phone-device-label")).toEqual(["Pixel 8"]);
    expect(text(container, "#phone-pairing-code")).toBe(null);
    expect(button(container, "Pair another phone").disabled).toBe(false);
  });

  it("keeps the sync summary in step with the pairing, and stops reading it once no phone is involved", async () => {
    let status = "ready_to_pair";
    let phones: unknown[] = [];
    let active: unknown = null;
    const invoke = phoneLinkBridge({
      read_ondova_pairing_device_state: async () => deviceState(phones, active),
      read_ondova_sync_state_summary: async () => summary({ pairingStatus: status }),
      create_ondova_pairing_session: async () => {
        status = "pairing";
        active = session("K7Q2-M9XD");
        return active;
      },
    });
    const reads = () => callsOf(invoke, "read_ondova_sync_state_summary").length;
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-sync-badge")).toBe("Not paired yet");
    const first = reads();
    await advance(SUMMARY_POLL_MS);
    expect(reads()).toBe(first);

    // A code made, then the phone that consumed it: each is read at once.
    await click(button(container, "Pair a phone"));
    expect(text(container, "#phone-sync-badge")).toBe("Pairing");
    status = "paired";
    phones = [PIXEL];
    active = null;
    await advance(PAIRING_POLL_MS);
    expect(text(container, "#phone-sync-badge")).toBe("Paired");
    // While paired the summary is read again on its own.
    const paired = reads();
    await advance(SUMMARY_POLL_MS);
    expect(reads()).toBe(paired + 1);
    status = "ready_to_pair";
    await advance(SUMMARY_POLL_MS);
    expect(text(container, "#phone-sync-badge")).toBe("Not paired yet");
    const settled = reads();
    await advance(SUMMARY_POLL_MS);
    expect(reads()).toBe(settled);
  });

  it("says why no code can be made and leads to the phone connection's setup", async () => {
    const transport =
      "pairing_qr_transport_required: TALIX OS cannot create a phone pairing QR because no advertised Tailscale or LAN HTTPS discovery base is available. Enable Tailscale Serve or configure TALIX_CONTINUITY_LAN_HTTPS_URLS, then refresh pairing.";
    let fail = true;
    phoneLinkBridge({
      create_ondova_pairing_session: async () => {
        if (fail) throw new Error(transport);
        return session("R2D2-C3P0");
      },
    });
    const container = await renderArea("Phone link");
    await click(button(container, "Pair a phone"));
    expect(coreSentence(container, "#phone-pairing-error")).toBe(transport.slice("pairing_qr_transport_required: ".length));
    expect(container.querySelector("#phone-pairing-qr")).toBe(null);
    // One action: the setup, which the page brings into focus.
    expect(container.querySelector("#phone-pairing-create")).toBe(null);
    await click(button(container, "Set up the phone connection"));
    expect(document.activeElement?.id).toBe("phone-tailscale-setup");
    expect(coreSentence(container, "#phone-pairing-error")).toBe(null);
    fail = false;
    await click(button(container, "Pair a phone"));
    expect(text(container, "#phone-pairing-code")).toBe("R2D2-C3P0");
  });

  it("offers to try again after any other refusal", async () => {
    let fail = true;
    phoneLinkBridge({
      create_ondova_pairing_session: async () => {
        if (fail) throw new Error("account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
        return session("R2D2-C3P0");
      },
    });
    const container = await renderArea("Phone link");
    await click(button(container, "Pair a phone"));
    // A signed-out refusal is the area's one notice, its sentence under Details.
    expect(container.querySelector("#phone-pairing-error")).toBeNull();
    expect(coreSentence(container, "#phone-account-notice")).toBe(
      "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations",
    );
    fail = false;
    await click(button(container, "Try again"));
    expect(container.querySelector("#phone-account-notice")).toBeNull();
    expect(text(container, "#phone-pairing-code")).toBe("R2D2-C3P0");
  });

  it("offers a new code once the shown one expired", async () => {
    const invoke = phoneLinkBridge({
      read_ondova_pairing_device_state: async () => deviceState([], session("OLD1-CODE", 2)),
      refresh_ondova_pairing_session: async () => session("NEW1-CODE"),
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-pairing-countdown")).toBe("Expires in 0:02");
    await advance(2000);
    expect(text(container, "#phone-pairing-expired")).toBe("The pairing code expired.");
    expect(text(container, "#phone-pairing-code")).toBe(null);
    await click(button(container, "Make a new code"));
    expect(callsOf(invoke, "refresh_ondova_pairing_session")).toEqual([{}]);
    expect(text(container, "#phone-pairing-code")).toBe("NEW1-CODE");
    expect(text(container, "#phone-pairing-countdown")).toBe("Expires in 4:58");
  });

  it("keeps a new code over a read that was sent while it was being made", async () => {
    const made = deferred<unknown>();
    let active: unknown = session("OLD2-CODE");
    phoneLinkBridge({
      read_ondova_pairing_device_state: async () => deviceState([], active),
      refresh_ondova_pairing_session: () => made.promise,
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-pairing-code")).toBe("OLD2-CODE");
    await click(button(container, "New code"));
    await advance(PAIRING_POLL_MS);
    active = session("NEW2-CODE");
    made.resolve(active);
    await settle();
    expect(text(container, "#phone-pairing-code")).toBe("NEW2-CODE");
  });

  it("sends no further list read while one is still unanswered", async () => {
    let answer: () => Promise<unknown> = async () => deviceState([], session("WAIT-CODE"));
    const invoke = phoneLinkBridge({ read_ondova_pairing_device_state: () => answer() });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-pairing-code")).toBe("WAIT-CODE");
    const slow = deferred<unknown>();
    answer = () => slow.promise;
    const reads = () => callsOf(invoke, "read_ondova_pairing_device_state").length;
    await advance(PAIRING_POLL_MS);
    expect(reads()).toBe(2);
    await advance(3 * PAIRING_POLL_MS);
    expect(reads()).toBe(2);
    slow.resolve(deviceState([], session("WAIT-CODE")));
    await settle();
    await advance(PAIRING_POLL_MS);
    expect(reads()).toBe(3);
  });

  it("shows the phone's own texts as text, never as markup", async () => {
    const hostile = {
      ...device("phone.odd", '<img src=x onerror="window.hacked=1">'),
      platform: "<b>android</b>",
      lastSeenAt: "<script>1</script>",
    };
    phoneLinkBridge({ read_ondova_pairing_device_state: async () => deviceState([hostile]) });
    const container = await renderArea("Phone link");
    const row = element(container, ".phone-device");
    expect(row.querySelector("img, b, script")).toBe(null);
    for (const [selector, shown] of [
      [".phone-device-label", hostile.label],
      [".phone-device-platform", hostile.platform],
      [".phone-device-seen", hostile.lastSeenAt],
    ] as const) {
      expect(text(row, selector), selector).toBe(shown);
    }
  });

  it("removes a phone, shows the revocation and reads the list again, also after a refusal", async () => {
    const revoked = {
      messageType: "trust",
      protocolId: "talix.continuity.pairing.v1",
      receipt: { accountRef: "account.7", receiptId: "receipt.pairing.revoke.5f1c", status: "revoked" },
      record: { peerDeviceId: "phone.pixel", state: "revoked", trustRevision: 3 },
      version: 1,
    };
    const cases = [
      {
        name: "revoked",
        answer: async () => revoked,
        removed: "phone.pixel",
        error: null,
        after: [{ ...PIXEL, status: "revoked" }],
      },
      {
        name: "refused",
        answer: async () => {
          throw new Error("trusted_device_not_found: no trust record exists for device");
        },
        removed: null,
        error: "trusted_device_not_found: no trust record exists for device",
        after: [],
      },
    ];
    for (const c of cases) {
      const answered = deferred<unknown>();
      let phones: unknown[] = [PIXEL];
      const invoke = phoneLinkBridge({
        read_ondova_pairing_device_state: async () => deviceState(phones),
        revoke_ondova_trusted_device: () => answered.promise,
      });
      const container = await renderArea("Phone link");
      const reads = callsOf(invoke, "read_ondova_pairing_device_state").length;
      const summaries = callsOf(invoke, "read_ondova_sync_state_summary").length;
      const remove = button(container, "Remove");
      await click(remove);
      expect(remove.textContent, c.name).toBe("Removing…");
      expect(button(container, "Repair pairing").disabled, c.name).toBe(true);
      phones = c.after;
      await c.answer().then(answered.resolve, answered.reject);
      await settle();
      expect(callsOf(invoke, "revoke_ondova_trusted_device"), c.name).toEqual([{ deviceId: "phone.pixel" }]);
      expect(text(container, "#phone-removed-device"), c.name).toBe(c.removed);
      if (c.removed !== null) {
        expect(text(container, "#phone-removed-state")).toBe("revoked");
        expect(text(container, "#phone-removed-revision")).toBe("3");
        expect(text(container, "#phone-removed-receipt")).toBe("receipt.pairing.revoke.5f1c");
      }
      expect(text(container, "#phone-remove-error"), c.name).toBe(c.error);
      expect(callsOf(invoke, "read_ondova_pairing_device_state").length, c.name).toBe(reads + 1);
      // A revocation changes the sync state as well, and so does a phone that
      // the list read after a refusal no longer shows.
      expect(callsOf(invoke, "read_ondova_sync_state_summary").length, c.name).toBe(summaries + 1);
      if (c.after.length === 0) {
        expect(text(container, "#phone-devices-none"), c.name).toBe("No phone is paired yet.");
      } else {
        // A revoked phone stays listed as such, with nothing left to do on it.
        expect(texts(container, ".phone-device-status")).toEqual(["revoked"]);
        expect(element(container, ".phone-device").querySelector("button")).toBe(null);
      }
      expect(button(container, "Pair a phone").disabled, c.name).toBe(false);
      unmount();
    }
  });

  it("repairs a pairing after RESET is typed: a refusal keeps the dialog and rereads the list, then the receipt shows the new code", async () => {
    const mistyped = "Type RESET exactly to revoke this pairing and create a new QR.";
    const receipt = {
      accountRef: "account.7",
      receiptId: "receipt.pairing.revoke.9a0b",
      revokedDeviceId: "phone.pixel",
      status: "completed",
      clearedCursorCount: 2,
      clearedServedCursorCount: 1,
      clearedLegacyCursorCount: 3,
      abandonedGapCount: 4,
      resetAt: "2026-03-01T12:00:00Z",
      pairingSession: session("FRSH-C0DE"),
    };
    let phones: unknown[] = [PIXEL];
    let active: unknown = null;
    const invoke = phoneLinkBridge({
      read_ondova_pairing_device_state: async () => deviceState(phones, active),
      force_repair_ondova_pairing: async (args) => {
        const input = args.input as { confirm: string };
        if (input.confirm !== "RESET") throw new Error(mistyped);
        phones = [];
        active = receipt.pairingSession;
        return receipt;
      },
    });
    const container = await renderArea("Phone link");
    await click(button(container, "Repair pairing"));
    const run = element<HTMLButtonElement>(container, "#phone-repair-run");
    expect(run.disabled).toBe(true);

    const reads = callsOf(invoke, "read_ondova_pairing_device_state").length;
    await type(element(container, "#phone-repair-confirm"), "reset");
    await click(run);
    expect(text(container, "#phone-repair-error")).toBe(mistyped);
    expect(element<HTMLInputElement>(container, "#phone-repair-confirm").value).toBe("reset");
    expect(callsOf(invoke, "read_ondova_pairing_device_state").length).toBe(reads + 1);

    await type(element(container, "#phone-repair-confirm"), "RESET");
    await click(run);
    expect(callsOf(invoke, "force_repair_ondova_pairing").at(-1)).toEqual({
      input: { deviceId: "phone.pixel", confirm: "RESET" },
    });
    expect(text(container, "#phone-repair-revoked")).toBe("phone.pixel");
    expect(text(container, "#phone-repair-code")).toBe("FRSH-C0DE");
    expect(element(container, "#phone-repair-qr").getAttribute("data-modules")).toBe(
      String(qrModules(receipt.pairingSession.qrPayloadText)!.length),
    );
    expect(text(container, "#phone-repair-receipt-id")).toBe("receipt.pairing.revoke.9a0b");
    expect(text(container, "#phone-repair-counts")).toBe(
      "2 cursors, 1 served cursor, 3 earlier-format cursors, 4 gaps abandoned",
    );

    await click(button(container, "Done"));
    expect(text(container, "#phone-repair-dialog")).toBe(null);
    expect(text(container, "#phone-pairing-code")).toBe("FRSH-C0DE");
    expect(text(container, "#phone-devices-none")).toBe("No phone is paired yet.");
  });
});

describe("a phone revoked by itself", () => {
  it("re-reads the paired phones and the sync summary at once and shows a notice", async () => {
    let phones: unknown[] = [PIXEL];
    const invoke = phoneLinkBridge({
      read_ondova_pairing_device_state: async () => deviceState(phones),
      read_ondova_sync_state_summary: async () => summary({ pairingStatus: "paired" }),
    });
    const container = await renderArea("Phone link");
    expect(texts(container, ".phone-device-status")).toEqual(["paired"]);
    expect(text(container, "#phone-revoked-notice")).toBe(null);
    const summariesBefore = callsOf(invoke, "read_ondova_sync_state_summary").length;

    phones = [{ ...PIXEL, status: "revoked" }];
    await emitEvent(PAIRING_REVOKED_EVENT, { reason: "phone-self-revoke" });
    expect(texts(container, ".phone-device-status")).toEqual(["revoked"]);
    expect(container.querySelector(".phone-device-remove")).toBe(null);
    expect(text(container, "#phone-revoked-notice")).toBe("A paired phone removed its own pairing with this desktop.");
    expect(callsOf(invoke, "read_ondova_sync_state_summary").length).toBeGreaterThan(summariesBefore);
  });

  it("words the notice by the reason", () => {
    expect(revocationNotice({ reason: "phone-self-revoke" })).toBe("A paired phone removed its own pairing with this desktop.");
    for (const other of [{ reason: "desktop" }, null, "phone-self-revoke", {}])
      expect(revocationNotice(other)).toBe("A phone's pairing with this desktop was revoked.");
  });
});

describe("pairing countdown", () => {
  it("counts whole seconds up, and ends at the expiry", () => {
    for (const [left, shown] of [
      [300_000, "5:00"],
      [61_001, "1:02"],
      [59_000, "0:59"],
      [1, "0:01"],
      [0, null],
      [-5_000, null],
      [Number.NaN, null],
    ] as const) {
      expect(countdownText(NOW_MS + left, NOW_MS), String(left)).toBe(shown);
    }
  });
});

describe("pairing QR", () => {
  it("encodes text beyond Latin-1 as UTF-8 and gives up on text too long for any QR", () => {
    const ascii = qrModules("ondova://pair/talix?c=ABCD")!;
    const accented = qrModules("ondova://pair/talix?c=ÄBCD€")!;
    expect(ascii.length).toBeGreaterThanOrEqual(21);
    expect(accented.length).toBeGreaterThanOrEqual(21);
    expect(qrModules("x".repeat(3000))).toBe(null);
  });
});
