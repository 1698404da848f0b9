import { useCallback, useEffect, useRef, useState } from "react";
import {
  PAIRING_REVOKED_EVENT,
  createPairingSession,
  forceRepairPairing,
  readPairingDeviceState,
  refreshPairingSession,
  revokeTrustedDevice,
  type DeviceState,
  type ForceRepairReceipt,
  type PairedDevice,
  type PairingSession,
  type TrustRevocation,
} from "../bridge/phoneLinkCommands";
import { errorSentence, listen } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { PairingQr } from "./PairingQr";
import { counted } from "./PhoneSyncPanel";
import { localTime } from "./words";

// While a code is on screen the list is read again this often, so a phone
// that scanned it shows up without the user doing anything.
export const PAIRING_POLL_MS = 3000;

type Devices = { state: "reading" } | { state: "read"; value: DeviceState } | { state: "failed"; sentence: string };

type Creating = { state: "idle" } | { state: "running" } | { state: "failed"; sentence: string };

type Removal =
  | { state: "running"; deviceId: string }
  | { state: "done"; revocation: TrustRevocation }
  | { state: "failed"; deviceId: string; sentence: string };

interface Repair {
  readonly device: PairedDevice;
  readonly confirm: string;
  readonly running: boolean;
  readonly error: string | null;
  readonly receipt: ForceRepairReceipt | null;
}

const TRANSPORT_REFUSAL = "pairing_qr_transport_required: ";

/**
 * Whether a refused pairing code means that no phone can reach this desktop
 * yet, so the phone connection has to be set up first.
 */
export function isTransportRefusal(sentence: string): boolean {
  return sentence.startsWith(TRANSPORT_REFUSAL) || sentence.includes("Tailscale Serve");
}

/** Puts the phone connection's setup button in view and focus. */
function goToConnectionSetup() {
  const setup = document.getElementById("phone-tailscale-setup");
  setup?.scrollIntoView?.({ block: "center" });
  setup?.focus();
}

/** The notice for a revocation the core reported with `reason`. */
export function revocationNotice(payload: unknown): string {
  const reason =
    typeof payload === "object" && payload !== null ? (payload as { reason?: unknown }).reason : undefined;
  return reason === "phone-self-revoke"
    ? "A paired phone removed its own pairing with this desktop."
    : "A phone's pairing with this desktop was revoked.";
}

/** A phone whose trust was revoked stays listed with its status, without actions. */
export function isLivePhone(device: PairedDevice): boolean {
  return device.status.trim().toLowerCase() !== "revoked";
}

function expiryOf(session: PairingSession): number {
  return session.expiresAtEpochMs > 0 ? session.expiresAtEpochMs : Date.parse(session.expiresAt);
}

/** "4:05" for the time left until `expiresAt`, or null once it has passed. */
export function countdownText(expiresAtMs: number, nowMs: number): string | null {
  const left = Math.ceil((expiresAtMs - nowMs) / 1000);
  if (!(left > 0)) return null;
  const minutes = Math.floor(left / 60);
  const seconds = left % 60;
  return `${minutes}:${seconds.toString().padStart(2, "0")}`;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

function SessionCard({ session, idPrefix }: { session: PairingSession; idPrefix: string }) {
  return (
    <div className="pairing-session">
      <PairingQr id={`${idPrefix}-qr`} payload={session.qrPayloadText} />
      <dl className="facts">
        <div>
          <dt>Setup code</dt>
          <dd>
            <code id={`${idPrefix}-code`}>{session.setupCode}</code>
          </dd>
        </div>
        <div>
          <dt>Server URL</dt>
          <dd id={`${idPrefix}-server-url`}>{session.serverUrl}</dd>
        </div>
      </dl>
    </div>
  );
}

function RepairDialog({
  repair,
  onConfirm,
  onType,
  onClose,
}: {
  repair: Repair;
  onConfirm: () => void;
  onType: (value: string) => void;
  onClose: () => void;
}) {
  const receipt = repair.receipt;
  return (
    <div className="phone-repair-dialog" role="dialog" aria-labelledby="phone-repair-title" id="phone-repair-dialog">
      <h4 id="phone-repair-title">Repair pairing with {repair.device.label}</h4>
      {receipt === null ? (
        <>
          <p>
            This removes the phone's trust and its sync position, then makes a new pairing code. Type RESET to
            continue.
          </p>
          <label htmlFor="phone-repair-confirm">Confirmation</label>
          <input
            id="phone-repair-confirm"
            type="text"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            value={repair.confirm}
            disabled={repair.running}
            onChange={(e) => onType(e.target.value)}
          />
          {repair.error !== null && <ErrorLine className="phone-repair-error" id="phone-repair-error" sentence={repair.error} />}
          <div className="actions">
            <button
              type="button"
              id="phone-repair-run"
              disabled={repair.running || repair.confirm === ""}
              aria-busy={repair.running}
              onClick={onConfirm}
            >
              {repair.running ? "Repairing…" : "Repair pairing"}
            </button>
            <button type="button" id="phone-repair-cancel" disabled={repair.running} onClick={onClose}>
              Cancel
            </button>
          </div>
        </>
      ) : (
        <div role="status" id="phone-repair-receipt">
          <p>
            The old pairing of <span id="phone-repair-revoked">{receipt.revokedDeviceId}</span> was revoked. Scan the
            new code with Ondova to reconnect.
          </p>
          <SessionCard session={receipt.pairingSession} idPrefix="phone-repair" />
          <dl className="facts">
            <div>
              <dt>Receipt</dt>
              <dd id="phone-repair-receipt-id">{receipt.receiptId}</dd>
            </div>
            <div>
              <dt>Cleared</dt>
              <dd id="phone-repair-counts">
                {counted(receipt.clearedCursorCount, "cursor")}, {counted(receipt.clearedServedCursorCount, "served cursor")},{" "}
                {counted(receipt.clearedLegacyCursorCount, "earlier-format cursor")},{" "}
                {counted(receipt.abandonedGapCount, "gap")} abandoned
              </dd>
            </div>
            <div>
              <dt>Repaired at</dt>
              <dd id="phone-repair-at">{localTime(receipt.resetAt)}</dd>
            </div>
          </dl>
          <button type="button" id="phone-repair-done" onClick={onClose}>
            Done
          </button>
        </div>
      )}
    </div>
  );
}

/**
 * Pairing a phone and the phones paired with this desktop. "Pair a phone"
 * makes a pairing code (the first one starts the phone listener, which can
 * take a while) and shows its QR, setup code, server URL and time left; each
 * paired phone can be removed or its pairing repaired after a typed RESET.
 * Everything the phone supplied is shown as text. `onPairingChanged` is
 * told whenever the sync state changes with the pairing: a code made, a
 * phone paired or its trust revoked.
 */
export function PhonePairingPanel({ onPairingChanged }: { onPairingChanged: () => void }) {
  const [devices, setDevices] = useState<Devices>({ state: "reading" });
  const [session, setSession] = useState<PairingSession | null>(null);
  const [creating, setCreating] = useState<Creating>({ state: "idle" });
  const [removal, setRemoval] = useState<Removal | null>(null);
  const [repair, setRepair] = useState<Repair | null>(null);
  const [revokedNotice, setRevokedNotice] = useState<string | null>(null);
  // The newest read wins, and a code just made wins over every read sent
  // before it: an older answer must not put back a session that was replaced.
  const latest = useRef(0);
  const live = useRef(true);
  // Reads not answered yet: the poll sends none while one is out, so a slow
  // core never gets a queue of them.
  const reading = useRef(0);
  // The live phones of the last read, to tell the area when they change.
  const livePhones = useRef<string | null>(null);

  const reread = useCallback(() => {
    const request = ++latest.current;
    ++reading.current;
    readPairingDeviceState()
      .then(
        (value) => {
          if (!live.current || request !== latest.current) return;
          setDevices({ state: "read", value });
          setSession(value.activePairingSession);
          const phones = value.pairedDevices
            .filter(isLivePhone)
            .map((device) => device.id)
            .join("\n");
          if (livePhones.current !== null && livePhones.current !== phones) onPairingChanged();
          livePhones.current = phones;
        },
        (error: unknown) => {
          if (!live.current || request !== latest.current) return;
          setDevices({ state: "failed", sentence: errorSentence(error) });
        },
      )
      .finally(() => --reading.current);
  }, [onPairingChanged]);

  useEffect(() => {
    live.current = true;
    reread();
    return () => {
      live.current = false;
    };
  }, [reread]);

  // A phone revoked (by itself or elsewhere) shows at once rather than at
  // the area's next summary read; the area's summary is read again too.
  useEffect(
    () =>
      listen(PAIRING_REVOKED_EVENT, (payload) => {
        setRevokedNotice(revocationNotice(payload));
        livePhones.current = null;
        reread();
        onPairingChanged();
      }),
    [reread, onPairingChanged],
  );

  const expiresAt = session === null ? null : expiryOf(session);
  const now = useNow(session !== null);
  const left = expiresAt === null ? null : countdownText(expiresAt, now);
  const waiting = session !== null && left !== null;

  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => reading.current === 0 && reread(), PAIRING_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting, reread]);

  const makeSession = (again: boolean) => {
    setCreating({ state: "running" });
    (again ? refreshPairingSession() : createPairingSession()).then(
      (made) => {
        if (!live.current) return;
        // The new code wins over any read still on its way, which may
        // carry the code it replaced.
        ++latest.current;
        setSession(made);
        setCreating({ state: "idle" });
        // The sync state now says a pairing is under way.
        onPairingChanged();
      },
      (error: unknown) => live.current && setCreating({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  // After a change this panel reports itself, the next read must not report
  // it again.
  const rereadAfterChange = () => {
    livePhones.current = null;
    reread();
  };

  const remove = (device: PairedDevice) => {
    setRemoval({ state: "running", deviceId: device.id });
    revokeTrustedDevice(device.id).then(
      (revocation) => {
        if (!live.current) return;
        setRemoval({ state: "done", revocation });
        rereadAfterChange();
        onPairingChanged();
      },
      (error: unknown) => {
        if (!live.current) return;
        setRemoval({ state: "failed", deviceId: device.id, sentence: errorSentence(error) });
        reread();
      },
    );
  };

  const runRepair = () => {
    if (repair === null) return;
    const { device, confirm } = repair;
    setRepair({ ...repair, running: true, error: null });
    forceRepairPairing(device.id, confirm).then(
      (receipt) => {
        if (!live.current) return;
        setRepair((r) => r && { ...r, running: false, receipt });
        onPairingChanged();
      },
      (error: unknown) => {
        if (!live.current) return;
        setRepair((r) => r && { ...r, running: false, error: errorSentence(error) });
        // A repair can fail after the old trust was revoked: the list and
        // the sync state say what holds now.
        rereadAfterChange();
        onPairingChanged();
      },
    );
  };

  const closeRepair = () => {
    const receipt = repair?.receipt ?? null;
    setRepair(null);
    if (receipt !== null) {
      ++latest.current;
      setSession(receipt.pairingSession);
      rereadAfterChange();
    }
  };

  const paired = devices.state === "read" ? devices.value.pairedDevices : [];
  const busy = removal?.state === "running" || repair !== null;

  return (
    <section className="phone-pairing" aria-labelledby="phone-pairing-title">
      <h2 id="phone-pairing-title">Pairing</h2>
      {creating.state === "running" && (
        <p className="phone-pairing-progress" id="phone-pairing-progress" role="status" aria-busy="true">
          Making a pairing code… It comes once the check that a phone can reach this desktop has ended, and the
          first one starts the phone listener: this can take up to a minute.
        </p>
      )}
      {creating.state === "failed" && isTransportRefusal(creating.sentence) && (
        <>
          <ErrorLine
            className="phone-pairing-error"
            id="phone-pairing-error"
            sentence={creating.sentence.startsWith(TRANSPORT_REFUSAL) ? creating.sentence.slice(TRANSPORT_REFUSAL.length) : creating.sentence}
          />
          <button
            type="button"
            id="phone-pairing-connect"
            onClick={() => {
              setCreating({ state: "idle" });
              goToConnectionSetup();
            }}
          >
            Set up the phone connection
          </button>
        </>
      )}
      {creating.state === "failed" && !isTransportRefusal(creating.sentence) && (
        <ErrorLine className="phone-pairing-error" id="phone-pairing-error" sentence={creating.sentence} />
      )}
      {session !== null && left !== null && (
        <div className="phone-pairing-active">
          <p>Open Ondova on the phone and scan this code, or enter the setup code.</p>
          <SessionCard session={session} idPrefix="phone-pairing" />
          <p id="phone-pairing-countdown">Expires in {left}</p>
          <p className="phone-pairing-waiting">Waiting for the phone…</p>
          <button
            type="button"
            id="phone-pairing-refresh"
            disabled={creating.state === "running"}
            onClick={() => makeSession(true)}
          >
            New code
          </button>
        </div>
      )}
      {(session === null || left === null) && !(creating.state === "failed" && isTransportRefusal(creating.sentence)) && (
        <>
          {session !== null && <p id="phone-pairing-expired">The pairing code expired.</p>}
          <button
            type="button"
            id="phone-pairing-create"
            disabled={creating.state === "running"}
            aria-busy={creating.state === "running"}
            onClick={() => makeSession(session !== null)}
          >
            {creating.state === "running"
              ? "Making a pairing code…"
              : session !== null
                ? "Make a new code"
                : creating.state === "failed"
                  ? "Try again"
                  : paired.some(isLivePhone)
                    ? "Pair another phone"
                    : "Pair a phone"}
          </button>
        </>
      )}

      <h3 id="phone-devices-title">Paired phones</h3>
      {devices.state === "reading" && (
        <p className="phone-devices-reading" aria-busy="true">
          Reading the paired phones…
        </p>
      )}
      {devices.state === "failed" && (
        <>
          <ErrorLine className="phone-devices-error" id="phone-devices-error" sentence={devices.sentence} />
          <button type="button" id="phone-devices-reread" onClick={reread}>
            Read again
          </button>
        </>
      )}
      {revokedNotice !== null && (
        <p className="phone-revoked-notice" id="phone-revoked-notice" role="status">
          {revokedNotice}
        </p>
      )}
      {removal?.state === "done" && (
        <p className="phone-removed" id="phone-removed" role="status">
          Removed <span id="phone-removed-device">{removal.revocation.deviceId}</span>:{" "}
          <span id="phone-removed-state">{removal.revocation.state}</span>, trust revision{" "}
          <span id="phone-removed-revision">{removal.revocation.trustRevision}</span>, receipt{" "}
          <span id="phone-removed-receipt">{removal.revocation.receiptId}</span>.
        </p>
      )}
      {removal?.state === "failed" && (
        <ErrorLine className="phone-remove-error" id="phone-remove-error" sentence={removal.sentence} />
      )}
      {devices.state === "read" && paired.length === 0 && <p id="phone-devices-none">No phone is paired yet.</p>}
      {paired.length > 0 && (
        <ul className="phone-devices" id="phone-devices">
          {paired.map((device) => (
            <li key={device.id} className="phone-device" data-device-id={device.id}>
              <strong className="phone-device-label">{device.label}</strong>{" "}
              <span className="phone-device-platform">{device.platform}</span>{" "}
              <span className="badge phone-device-status">{device.status}</span>
              <div className="phone-device-times">
                Paired <span className="phone-device-paired">{localTime(device.pairedAt)}</span>, last seen{" "}
                <span className="phone-device-seen">{localTime(device.lastSeenAt, "never")}</span>
              </div>
              {isLivePhone(device) && (
                <>
                  <button
                    type="button"
                    className="phone-device-remove"
                    disabled={busy}
                    aria-busy={removal?.state === "running" && removal.deviceId === device.id}
                    onClick={() => remove(device)}
                  >
                    {removal?.state === "running" && removal.deviceId === device.id ? "Removing…" : "Remove"}
                  </button>
                  <button
                    type="button"
                    className="phone-device-repair"
                    disabled={busy}
                    onClick={() => setRepair({ device, confirm: "", running: false, error: null, receipt: null })}
                  >
                    Repair pairing
                  </button>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      {repair !== null && (
        <RepairDialog
          repair={repair}
          onConfirm={runRepair}
          onType={(confirm) => setRepair((r) => r && { ...r, confirm })}
          onClose={closeRepair}
        />
      )}
    </section>
  );
}
