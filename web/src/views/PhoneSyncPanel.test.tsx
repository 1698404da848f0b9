// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { button, callsOf, click, deferred, element, renderArea, settle, text, texts, type, unmount } from "../testing/dom";
import { deviceState, gap, phoneLinkBridge, summary } from "../testing/phoneLink";
import { UNPAIRED_LINE } from "./PhoneSyncPanel";
import { localTime } from "./words";

afterEach(unmount);

const ACKNOWLEDGED = "Phone acknowledged the sync request. Signed push/pull receipts determine completion.";

describe("phone sync", () => {
  it("shows the status, counts and the phone's last error, and Clear reads the summary again without it", async () => {
    let current = summary({
      pairingStatus: "sync_error",
      status: "Ondova sync needs attention.",
      peerError: { code: "stale_cursor", message: "the phone's cursor is ahead of the desktop" },
    });
    const invoke = phoneLinkBridge({
      read_ondova_sync_state_summary: async () => current,
      clear_ondova_peer_error: async () => {
        current = summary();
        return { ok: true };
      },
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-sync-badge")).toBe("Needs attention");
    expect(text(container, "#phone-sync-sentence")).toBe("Ondova sync needs attention.");
    expect(text(container, "#phone-sync-last")).toBe(localTime("2026-03-01T11:30:00Z"));
    expect(text(container, "#phone-sync-last-push")).toBe(localTime("2026-03-01T11:29:00Z"));
    expect(text(container, "#phone-sync-last-pull")).toBe(localTime("2026-03-01T11:30:00Z"));
    expect(text(container, "#phone-sync-conversations")).toBe("4");
    expect(text(container, "#phone-sync-memory")).toBe("12 events, 5 nodes, 3 links");
    expect(element(container, "#phone-sync-memory").previousElementSibling?.textContent).toBe("Imported node memory");
    expect(text(container, "#phone-peer-error-code")).toBe("stale_cursor");
    expect(text(container, "#phone-peer-error-message")).toBe("the phone's cursor is ahead of the desktop");

    await click(button(container, "Clear"));
    expect(callsOf(invoke, "clear_ondova_peer_error")).toEqual([{}]);
    expect(text(container, "#phone-peer-error")).toBe(null);
    expect(text(container, "#phone-sync-badge")).toBe("Paired");
  });

  // Regression: right after memory synced both ways the line read "Memory 0
  // events, 0 nodes, 0 links", counts of what an earlier phone app imported.
  it("leaves the imported node memory out when there is none", async () => {
    phoneLinkBridge({
      read_ondova_sync_state_summary: async () => ({ ...summary(), memoryEventCount: 0, memoryNodeCount: 0, memoryEdgeCount: 0 }),
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-sync-conversations")).toBe("4");
    expect(container.querySelector("#phone-sync-memory")).toBeNull();
    expect(texts(container, ".phone-sync-counts dt")).not.toContain("Memory");
  });

  it("says in one plain line what pairing does and what to do while no phone is paired, the stored status under Details", async () => {
    const stored =
      "TALIX OS is ready to pair and exchange signed continuity events with Ondova from this desktop. Redacted Vault " +
      "metadata and tombstones synchronize through authenticated push/pull; protected-value transfer, Vault grants, " +
      "blob upload, and proactive delivery remain disabled.";
    phoneLinkBridge({
      read_ondova_sync_state_summary: async () => summary({ pairingStatus: "ready_to_pair", status: stored }),
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-sync-badge")).toBe("Not paired yet");
    expect(text(container, "#phone-sync-sentence")).toBe(UNPAIRED_LINE);
    expect(text(container, "#phone-sync-sentence")).not.toContain("remain disabled");
    expect(text(container, "#phone-sync-status-detail")).toBe(stored);
  });

  it("says the sync state and the paired phones are being read until they are, since the sections below move when they fill in", async () => {
    const state = deferred<unknown>();
    const devices = deferred<unknown>();
    phoneLinkBridge({
      read_ondova_sync_state_summary: () => state.promise,
      read_ondova_pairing_device_state: () => devices.promise,
    });
    const container = await renderArea("Phone link");
    const busy = () => [...container.querySelectorAll('[aria-busy="true"]')].map((e) => e.textContent);
    expect(busy()).toEqual(expect.arrayContaining(["Reading the paired phones…", "Reading the sync state…"]));
    devices.resolve(deviceState([]));
    await settle();
    expect(busy()).toContain("Reading the sync state…");
    expect(busy()).not.toContain("Reading the paired phones…");
    state.resolve(summary());
    await settle();
    expect(busy()).not.toContain("Reading the sync state…");
    expect(text(container, "#phone-sync-badge")).toBe("Paired");
  });

  it("asks the phone to sync, busy until it answers, then shows its sentence and the newer summary", async () => {
    const cases = [
      {
        name: "acknowledged",
        answer: async () => ({
          paired: true,
          attempted: true,
          peerAcknowledged: true,
          message: ACKNOWLEDGED,
          completedAt: "2026-03-01T12:00:05Z",
          summary: summary({ conversations: 5, pairingStatus: "sync_recent", status: "Recent sync." }),
        }),
        message: ACKNOWLEDGED,
        error: null,
        conversations: "5",
      },
      {
        name: "doorbell failed",
        answer: async () => {
          throw new Error("peer_doorbell_failed: the phone's callback did not answer");
        },
        message: null,
        error: "peer_doorbell_failed: the phone's callback did not answer",
        conversations: "4",
      },
    ];
    for (const c of cases) {
      const answered = deferred<unknown>();
      const invoke = phoneLinkBridge({ trigger_ondova_sync_now: () => answered.promise });
      const container = await renderArea("Phone link");
      const syncNow = button(container, "Sync now");
      await click(syncNow);
      expect(syncNow.disabled, c.name).toBe(true);
      expect(syncNow.textContent, c.name).toBe("Asking the phone to sync…");
      await c.answer().then(answered.resolve, answered.reject);
      await settle();
      expect(syncNow.disabled, c.name).toBe(false);
      expect(text(container, "#phone-sync-now-message"), c.name).toBe(c.message);
      expect(text(container, "#phone-sync-now-error"), c.name).toBe(c.error);
      expect(text(container, "#phone-sync-conversations"), c.name).toBe(c.conversations);
      expect(callsOf(invoke, "trigger_ondova_sync_now"), c.name).toEqual([{}]);
      unmount();
    }
  });

  it("repairs a stream with a gap after RESET is typed exactly, shows the receipt and the gap abandoned", async () => {
    let current = summary({ openGaps: [gap("messages.phone.pixel")] });
    const invoke = phoneLinkBridge({
      read_ondova_sync_state_summary: async () => current,
      reset_ondova_continuity_stream_baseline: async (args) => {
        const input = args.input as { streamId: string; confirm: string };
        if (input.confirm !== "RESET") throw new Error("Type RESET exactly to repair this Ondova sync stream.");
        current = summary({ openGaps: [{ ...gap("messages.phone.pixel"), status: "abandoned" }] });
        return {
          accountRef: "account.7",
          receiptId: "receipt.continuity.reset.0a1b2c3d4e5f60718293a4b5",
          streamId: input.streamId,
          status: "completed",
          priorMaxSequence: 9,
          archivedCount: 7,
          abandonedGapCount: 1,
          resetAt: "2026-03-01T12:00:00Z",
        };
      },
    });
    const container = await renderArea("Phone link");
    expect(texts(container, ".phone-gap-stream")).toEqual(["messages.phone.pixel"]);
    await click(button(container, "Repair stream"));
    const run = element<HTMLButtonElement>(container, "#phone-stream-run");
    for (const typed of ["reset", "RESET "]) {
      await type(element(container, "#phone-stream-confirm"), typed);
      await click(run);
      expect(text(container, "#phone-stream-error"), typed).toBe("Type RESET exactly to repair this Ondova sync stream.");
      expect(element<HTMLInputElement>(container, "#phone-stream-confirm").value).toBe(typed);
    }
    await type(element(container, "#phone-stream-confirm"), "RESET");
    await click(run);
    expect(callsOf(invoke, "reset_ondova_continuity_stream_baseline")).toEqual([
      { input: { streamId: "messages.phone.pixel", confirm: "reset" } },
      { input: { streamId: "messages.phone.pixel", confirm: "RESET " } },
      { input: { streamId: "messages.phone.pixel", confirm: "RESET" } },
    ]);
    expect(text(container, "#phone-stream-dialog")).toBe(null);
    expect(text(container, "#phone-stream-receipt-stream")).toBe("messages.phone.pixel");
    expect(text(container, "#phone-stream-receipt-counts")).toBe(
      "7 events archived up to sequence 9, 1 gap abandoned",
    );
    expect(text(container, "#phone-stream-receipt-id")).toBe("receipt.continuity.reset.0a1b2c3d4e5f60718293a4b5");
    // The abandoned gap stays listed, with nothing left to repair.
    expect(texts(container, ".phone-gap-status")).toEqual(["abandoned"]);
    expect(container.querySelectorAll(".phone-gap-repair")).toHaveLength(0);
  });

  it("shows how many of the stream's events are archived while a long reset runs", async () => {
    const done = deferred<unknown>();
    let progress: unknown = { running: true, streamId: "memory.desktop", archivedCount: 500, totalCount: 1200 };
    const invoke = phoneLinkBridge({
      read_ondova_sync_state_summary: async () => summary({ openGaps: [gap("memory.desktop")] }),
      reset_ondova_continuity_stream_baseline: () => done.promise,
      read_ondova_stream_reset_progress: async () => progress,
    });
    const container = await renderArea("Phone link");
    await click(button(container, "Repair stream"));
    await type(element(container, "#phone-stream-confirm"), "RESET");
    await click(element<HTMLButtonElement>(container, "#phone-stream-run"));
    await settle();
    expect(text(container, "#phone-stream-progress")).toBe("Archiving the stream's events: 500 of 1,200 archived.");
    const bar = element<HTMLProgressElement>(container, "#phone-stream-progress-bar");
    expect([bar.value, bar.max]).toEqual([500, 1200]);
    expect(callsOf(invoke, "read_ondova_stream_reset_progress").length).toBeGreaterThan(0);
    progress = { running: false, streamId: "", archivedCount: 0, totalCount: 0 };
    done.resolve({
      accountRef: "account.7",
      receiptId: "receipt.continuity.reset.0a1b2c3d4e5f60718293a4b5",
      streamId: "memory.desktop",
      status: "completed",
      priorMaxSequence: 1200,
      archivedCount: 1200,
      abandonedGapCount: 1,
      resetAt: "2026-03-01T12:00:00Z",
    });
    await settle();
    expect(text(container, "#phone-stream-progress")).toBe(null);
    expect(text(container, "#phone-stream-receipt-counts")).toBe(
      "1200 events archived up to sequence 1200, 1 gap abandoned",
    );
  });

  it("offers no sync before a phone is paired", async () => {
    const invoke = phoneLinkBridge({
      read_ondova_sync_state_summary: async () => summary({ pairingStatus: "ready_to_pair" }),
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-sync-badge")).toBe("Not paired yet");
    expect(text(container, "#phone-sync-unpaired")).toBe("Pair a phone above to sync with it.");
    expect(container.querySelector("#phone-sync-now")).toBe(null);
    expect(callsOf(invoke, "trigger_ondova_sync_now")).toEqual([]);
  });

  it("says plainly when the summary cannot be read, and reads it again on request", async () => {
    let answer: () => Promise<unknown> = async () => ({ state: { pairingStatus: 3 } });
    phoneLinkBridge({ read_ondova_sync_state_summary: () => answer() });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-sync-read-error")).toBe(
      "The core answered read_ondova_sync_state_summary with a value that is not what TALIX OS expects.",
    );
    expect(text(container, "#phone-members-unknown")).toBe(
      "The phone's agents are listed once the sync state can be read.",
    );
    answer = async () => summary();
    await click(button(container, "Read again"));
    expect(text(container, "#phone-sync-read-error")).toBe(null);
    expect(text(container, "#phone-sync-badge")).toBe("Paired");
  });
});
