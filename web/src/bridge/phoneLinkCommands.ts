// The phone link's pairing, sync and import commands: pairing sessions and
// the paired phones, removal and forced repair of a pairing, the sync
// summary with its open gaps, sync now, the stream repair, the readiness
// report, the member export selection and the earlier-format import. Each
// answer is checked for the fields the views read; everything the phone
// supplied stays plain text for the views to show as text.
import {
  flag,
  integer,
  list,
  optionalText,
  record,
  ShapeError,
  text,
  textItem,
  type Fields,
} from "./shape";
import { malformedPhoneLinkSentence, parsePairingServer, type PairingServer } from "./phoneLink";
import { invoke } from "./talix";

/** The core's event when a phone's trust was revoked; {"reason"}. */
export const PAIRING_REVOKED_EVENT = "ondova://pairing-revoked";

export interface PairingSession {
  readonly sessionId: string;
  readonly status: string;
  readonly setupCode: string;
  readonly serverUrl: string;
  readonly qrPayloadText: string;
  readonly expiresAt: string;
  readonly expiresAtEpochMs: number;
}

export interface PairedDevice {
  readonly id: string;
  readonly label: string;
  readonly platform: string;
  readonly status: string;
  readonly pairedAt: string;
  readonly lastSeenAt: string | null;
}

export interface DeviceState {
  readonly pairingStatus: string;
  readonly pairedDevices: readonly PairedDevice[];
  readonly activePairingSession: PairingSession | null;
  readonly pairingServer: PairingServer;
  readonly updatedAt: string;
}

export interface ForceRepairReceipt {
  readonly receiptId: string;
  readonly revokedDeviceId: string;
  readonly status: string;
  readonly clearedCursorCount: number;
  readonly clearedServedCursorCount: number;
  readonly clearedLegacyCursorCount: number;
  readonly abandonedGapCount: number;
  readonly resetAt: string;
  readonly pairingSession: PairingSession;
}

export interface TrustRevocation {
  readonly deviceId: string;
  readonly state: string;
  readonly trustRevision: number;
  readonly receiptId: string;
}

export interface OpenGap {
  readonly streamId: string;
  readonly deviceId: string;
  readonly missingFrom: number;
  readonly missingThrough: number;
  readonly status: string;
  readonly requestedAt: string;
}

export interface ImportedAgent {
  readonly id: string;
  readonly name: string;
}

export interface PeerError {
  readonly code: string | null;
  readonly message: string | null;
  readonly at: string | null;
  readonly deviceId: string | null;
}

export interface SyncSummary {
  readonly pairingStatus: string;
  readonly status: string;
  readonly lastSyncAt: string | null;
  readonly lastPushAt: string | null;
  readonly lastPullAt: string | null;
  readonly syncedConversationCount: number;
  readonly syncedReceiptCount: number;
  readonly pairedDeviceCount: number;
  readonly importedAgents: readonly ImportedAgent[];
  readonly peerError: PeerError | null;
  readonly agentCount: number;
  readonly memoryEventCount: number;
  readonly memoryNodeCount: number;
  readonly memoryEdgeCount: number;
  readonly openGaps: readonly OpenGap[];
  readonly advertisedStreamIds: readonly string[];
}

export interface SyncNowResult {
  readonly paired: boolean;
  readonly attempted: boolean;
  readonly peerAcknowledged: boolean;
  readonly message: string;
  readonly completedAt: string;
  readonly summary: SyncSummary;
}

export interface StreamResetReceipt {
  readonly receiptId: string;
  readonly streamId: string;
  readonly status: string;
  readonly priorMaxSequence: number;
  readonly archivedCount: number;
  readonly abandonedGapCount: number;
  readonly resetAt: string;
}

/** How far the stream reset under way has got. */
export interface StreamResetProgress {
  readonly running: boolean;
  readonly streamId: string;
  readonly archivedCount: number;
  readonly totalCount: number;
}

export interface SyncReadiness {
  readonly contractId: string;
  readonly companionRoute: string;
  readonly networkServiceEnabled: boolean;
  readonly redactionPolicy: string;
  readonly workspaceRoot: string;
  readonly exportRoot: string;
  readonly status: string;
  readonly updatedAt: string;
  /** Whether the listener says a phone can reach this desktop; null when the answer has no listener record. */
  readonly phoneReady: boolean | null;
}

export interface MemberSelection {
  readonly scoped: boolean;
  readonly includedMemberIds: readonly string[];
  readonly updatedAt: string | null;
}

export interface SyncImportResult {
  readonly summary: SyncSummary;
  readonly redactionPolicy: string;
}

export function parsePairingSession(value: unknown, where: string): PairingSession {
  const o = record(value, where);
  return {
    sessionId: text(o, "sessionId", where),
    status: text(o, "status", where),
    setupCode: text(o, "setupCode", where),
    serverUrl: text(o, "serverUrl", where),
    qrPayloadText: text(o, "qrPayloadText", where),
    expiresAt: text(o, "expiresAt", where),
    expiresAtEpochMs: integer(o, "expiresAtEpochMs", where),
  };
}

function optionalSession(o: Fields, key: string, where: string): PairingSession | null {
  const v = o[key];
  return v === null || v === undefined ? null : parsePairingSession(v, `${where}.${key}`);
}

function pairedDevice(value: unknown, where: string): PairedDevice {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    label: text(o, "label", where),
    platform: text(o, "platform", where),
    status: text(o, "status", where),
    pairedAt: text(o, "pairedAt", where),
    lastSeenAt: optionalText(o, "lastSeenAt", where),
  };
}

export function parseDeviceState(value: unknown): DeviceState {
  const where = "deviceState";
  const o = record(value, where);
  return {
    pairingStatus: text(o, "pairingStatus", where),
    pairedDevices: list(o, "pairedDevices", where, pairedDevice),
    activePairingSession: optionalSession(o, "activePairingSession", where),
    pairingServer: parsePairingServer(o.pairingServer, `${where}.pairingServer`),
    updatedAt: text(o, "updatedAt", where),
  };
}

export function parseForceRepairReceipt(value: unknown): ForceRepairReceipt {
  const where = "receipt";
  const o = record(value, where);
  return {
    receiptId: text(o, "receiptId", where),
    revokedDeviceId: text(o, "revokedDeviceId", where),
    status: text(o, "status", where),
    clearedCursorCount: integer(o, "clearedCursorCount", where),
    clearedServedCursorCount: integer(o, "clearedServedCursorCount", where),
    clearedLegacyCursorCount: integer(o, "clearedLegacyCursorCount", where),
    abandonedGapCount: integer(o, "abandonedGapCount", where),
    resetAt: text(o, "resetAt", where),
    pairingSession: parsePairingSession(o.pairingSession, `${where}.pairingSession`),
  };
}

export function parseTrustRevocation(value: unknown): TrustRevocation {
  const o = record(value, "revocation");
  const trust = record(o.record, "revocation.record");
  const receipt = record(o.receipt, "revocation.receipt");
  return {
    deviceId: text(trust, "peerDeviceId", "revocation.record"),
    state: text(trust, "state", "revocation.record"),
    trustRevision: integer(trust, "trustRevision", "revocation.record"),
    receiptId: text(receipt, "receiptId", "revocation.receipt"),
  };
}

function openGap(value: unknown, where: string): OpenGap {
  const o = record(value, where);
  return {
    streamId: text(o, "streamId", where),
    deviceId: text(o, "deviceId", where),
    missingFrom: integer(o, "missingFrom", where),
    missingThrough: integer(o, "missingThrough", where),
    status: text(o, "status", where),
    requestedAt: text(o, "requestedAt", where),
  };
}

function importedAgent(value: unknown, where: string): ImportedAgent {
  const o = record(value, where);
  return { id: text(o, "id", where), name: text(o, "name", where) };
}

/** When the phone last pushed or pulled: the `updatedAt` of that direction's sync cursor, if it has one. */
function activityAt(state: Fields, at: string, domainId: string): string | null {
  const cursors = state.cursors === undefined ? [] : list(state, "cursors", at, record);
  const cursor = cursors.find((c) => c.domainId === domainId);
  return cursor === undefined ? null : text(cursor, "updatedAt", `${at}.cursors`);
}

export function parseSyncSummary(value: unknown, where = "summary"): SyncSummary {
  const o = record(value, where);
  const at = `${where}.state`;
  const state = record(o.state, at);
  const code = optionalText(state, "lastPeerErrorCode", at);
  const message = optionalText(state, "lastPeerErrorMessage", at);
  return {
    pairingStatus: text(state, "pairingStatus", at),
    status: text(state, "status", at),
    lastSyncAt: optionalText(state, "lastSyncAt", at),
    lastPushAt: activityAt(state, at, "continuity.push"),
    lastPullAt: activityAt(state, at, "continuity.pull"),
    syncedConversationCount: integer(state, "syncedConversationCount", at),
    syncedReceiptCount: integer(state, "syncedReceiptCount", at),
    pairedDeviceCount: list(state, "pairedDevices", at, (v) => v).length,
    importedAgents: list(state, "importedAgents", at, importedAgent),
    peerError:
      code === null && message === null
        ? null
        : {
            code,
            message,
            at: optionalText(state, "lastPeerErrorAt", at),
            deviceId: optionalText(state, "lastPeerErrorDeviceId", at),
          },
    agentCount: integer(o, "agentCount", where),
    memoryEventCount: integer(o, "memoryEventCount", where),
    memoryNodeCount: integer(o, "memoryNodeCount", where),
    memoryEdgeCount: integer(o, "memoryEdgeCount", where),
    openGaps: list(o, "openGaps", where, openGap),
    advertisedStreamIds: list(o, "advertisedStreamIds", where, textItem),
  };
}

export function parseSyncNowResult(value: unknown): SyncNowResult {
  const where = "result";
  const o = record(value, where);
  return {
    paired: flag(o, "paired", where),
    attempted: flag(o, "attempted", where),
    peerAcknowledged: flag(o, "peerAcknowledged", where),
    message: text(o, "message", where),
    completedAt: text(o, "completedAt", where),
    summary: parseSyncSummary(o.summary, `${where}.summary`),
  };
}

export function parseStreamResetReceipt(value: unknown): StreamResetReceipt {
  const where = "receipt";
  const o = record(value, where);
  return {
    receiptId: text(o, "receiptId", where),
    streamId: text(o, "streamId", where),
    status: text(o, "status", where),
    priorMaxSequence: integer(o, "priorMaxSequence", where),
    archivedCount: integer(o, "archivedCount", where),
    abandonedGapCount: integer(o, "abandonedGapCount", where),
    resetAt: text(o, "resetAt", where),
  };
}

export function parseStreamResetProgress(value: unknown): StreamResetProgress {
  const where = "progress";
  const o = record(value, where);
  return {
    running: flag(o, "running", where),
    streamId: text(o, "streamId", where),
    archivedCount: integer(o, "archivedCount", where),
    totalCount: integer(o, "totalCount", where),
  };
}

export function parseSyncReadiness(value: unknown): SyncReadiness {
  const where = "readiness";
  const o = record(value, where);
  return {
    contractId: text(o, "contractId", where),
    companionRoute: text(o, "companionRoute", where),
    networkServiceEnabled: flag(o, "networkServiceEnabled", where),
    redactionPolicy: text(o, "redactionPolicy", where),
    workspaceRoot: text(o, "workspaceRoot", where),
    exportRoot: text(o, "exportRoot", where),
    status: text(o, "status", where),
    updatedAt: text(o, "updatedAt", where),
    phoneReady: listenerPhoneReady(o.pairingServer),
  };
}

function listenerPhoneReady(value: unknown): boolean | null {
  if (value === null || typeof value !== "object") return null;
  const ready = (value as Fields).phoneReady;
  return typeof ready === "boolean" ? ready : null;
}

export function parseMemberSelection(value: unknown): MemberSelection {
  const where = "selection";
  const o = record(value, where);
  return {
    scoped: flag(o, "scoped", where),
    includedMemberIds: list(o, "includedMemberIds", where, textItem),
    updatedAt: optionalText(o, "updatedAt", where),
  };
}

export function parseSyncImportResult(value: unknown): SyncImportResult {
  const where = "result";
  const o = record(value, where);
  return {
    summary: parseSyncSummary(o.summary, `${where}.summary`),
    redactionPolicy: text(o, "redactionPolicy", where),
  };
}

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const value = await invoke(command, args);
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedPhoneLinkSentence(command));
    throw error;
  }
}

export function createPairingSession(): Promise<PairingSession> {
  return checked("create_ondova_pairing_session", {}, (v) => parsePairingSession(v, "session"));
}

export function refreshPairingSession(): Promise<PairingSession> {
  return checked("refresh_ondova_pairing_session", {}, (v) => parsePairingSession(v, "session"));
}

export function readPairingDeviceState(): Promise<DeviceState> {
  return checked("read_ondova_pairing_device_state", {}, parseDeviceState);
}

export function revokeTrustedDevice(deviceId: string): Promise<TrustRevocation> {
  return checked("revoke_ondova_trusted_device", { deviceId }, parseTrustRevocation);
}

export function forceRepairPairing(deviceId: string, confirm: string): Promise<ForceRepairReceipt> {
  return checked("force_repair_ondova_pairing", { input: { deviceId, confirm } }, parseForceRepairReceipt);
}

export function readSyncSummary(): Promise<SyncSummary> {
  return checked("read_ondova_sync_state_summary", {}, (v) => parseSyncSummary(v));
}

export function triggerSyncNow(): Promise<SyncNowResult> {
  return checked("trigger_ondova_sync_now", {}, parseSyncNowResult);
}

export async function clearPeerError(): Promise<void> {
  await invoke("clear_ondova_peer_error");
}

export function resetStreamBaseline(streamId: string, confirm: string): Promise<StreamResetReceipt> {
  return checked(
    "reset_ondova_continuity_stream_baseline",
    { input: { streamId, confirm } },
    parseStreamResetReceipt,
  );
}

export function readStreamResetProgress(): Promise<StreamResetProgress> {
  return checked("read_ondova_stream_reset_progress", {}, parseStreamResetProgress);
}

export function readSyncReadiness(): Promise<SyncReadiness> {
  return checked("read_ondova_sync_readiness", {}, parseSyncReadiness);
}

export function readMemberSelection(): Promise<MemberSelection> {
  return checked("read_ondova_member_export_selection", {}, parseMemberSelection);
}

export function pairMember(memberId: string): Promise<MemberSelection> {
  return checked("pair_ondova_member", { memberId }, parseMemberSelection);
}

export function unpairMember(memberId: string): Promise<MemberSelection> {
  return checked("unpair_ondova_member", { memberId }, parseMemberSelection);
}

export function importSyncPayload(payload: Record<string, unknown>): Promise<SyncImportResult> {
  return checked("import_ondova_sync_payload", { payload }, parseSyncImportResult);
}
