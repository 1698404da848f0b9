// The phone link's answers in the core's wire form, for the Phone link
// area's view tests: a pairing session, a paired phone, the device state,
// the sync summary and readiness, and a bridge answering all of them that a
// test overrides command by command.
import type { Answer } from "./dom";
import { bridgeAnswering } from "./dom";
import { workspaceDocument } from "./workspace";

export const NOW_MS = Date.parse("2026-03-01T12:00:00Z");

export const SERVER = {
  port: 1456,
  bindHost: "127.0.0.1",
  serverUrl: "https://desk.tail1234.ts.net",
  localhostUrl: "http://127.0.0.1:1456",
  emulatorUrl: "http://10.0.2.2:1456",
  lanUrls: [],
  allUrls: ["https://desk.tail1234.ts.net"],
  transports: [{ kind: "tailscale", priority: 0, baseUrl: "https://desk.tail1234.ts.net", tlsRequired: true }],
  phoneReady: true,
  repair: null,
};

/** A pairing session expiring `secondsLeft` after NOW_MS. */
export function session(setupCode: string, secondsLeft = 300) {
  const expires = NOW_MS + secondsLeft * 1000;
  return {
    accountRef: "account.7",
    sessionId: `pairing.${setupCode}`,
    contract: "talix.continuity.pairing.v1",
    contractVersion: 1,
    protocolId: "talix.continuity.pairing.v1",
    version: 1,
    messageType: "bootstrap",
    status: "active",
    setupCode,
    pairingUrl: "https://desk.tail1234.ts.net/v1/continuity/pairing/consume",
    deviceId: "desktop.1",
    deviceName: "TALIX OS desktop",
    serverUrl: "https://desk.tail1234.ts.net",
    localhostUrl: "http://127.0.0.1:1456",
    emulatorUrl: "http://10.0.2.2:1456",
    lanUrls: [],
    allUrls: ["https://desk.tail1234.ts.net"],
    transports: SERVER.transports,
    device: {},
    runtime: {},
    capabilities: ["pairing.consume"],
    endpoints: {},
    syncRoutes: {},
    compactBootstrap: { c: setupCode },
    qrPayload: { c: setupCode },
    qrPayloadText: `ondova://pair/talix?protocolId=talix.continuity.pairing.v1&version=1&messageType=bootstrap&u=https%3A%2F%2Fdesk.tail1234.ts.net&c=${setupCode}`,
    expiresAt: new Date(expires).toISOString().replace(".000", ""),
    expiresAtEpochMs: expires,
    createdAt: "2026-03-01T11:55:00Z",
    updatedAt: "2026-03-01T11:55:00Z",
  };
}

export function device(id: string, label: string, platform = "android") {
  return {
    ownerAccountRef: "account.7",
    id,
    label,
    platform,
    deviceFingerprintHash: null,
    status: "paired",
    pairedAt: "2026-02-20T09:00:00Z",
    lastSeenAt: "2026-03-01T11:00:00Z",
    metadata: {},
  };
}

function cursor(domainId: string, updatedAt: string) {
  return { ownerAccountRef: "account.7", domainId, cursor: null, itemCount: 3, metadata: {}, updatedAt };
}

export function deviceState(devices: unknown[], activePairingSession: unknown = null) {
  return {
    pairingStatus: devices.length > 0 ? "paired" : "ready_to_pair",
    pairedDevices: devices,
    activePairingSession,
    pairingServer: SERVER,
    updatedAt: "2026-03-01T11:59:00Z",
  };
}

export interface SummaryOptions {
  pairingStatus?: string;
  status?: string;
  lastSyncAt?: string | null;
  conversations?: number;
  agents?: Array<{ id: string; name: string }>;
  peerError?: { code: string; message: string } | null;
  openGaps?: unknown[];
}

export function summary(options: SummaryOptions = {}) {
  const agents = options.agents ?? [];
  return {
    state: {
      enabled: true,
      bridgeBaseUrl: null,
      contractId: "talix.continuity.v1",
      companionRoute: "/v1/continuity",
      syncMode: "continuity",
      pairingStatus: options.pairingStatus ?? "paired",
      lastSyncAt: options.lastSyncAt === undefined ? "2026-03-01T11:30:00Z" : options.lastSyncAt,
      syncedConversationCount: options.conversations ?? 4,
      syncedReceiptCount: 9,
      domains: [],
      pairedDevices: [device("phone.pixel", "Pixel")],
      cursors: [cursor("continuity.push", "2026-03-01T11:29:00Z"), cursor("continuity.pull", "2026-03-01T11:30:00Z")],
      importedAgents: agents.map((a) => ({ id: a.id, slug: a.id, name: a.name, runtime: "ondova", role: "" })),
      talixNodeMemory: { summaryMd: "", detailed: {}, events: [], nodes: [], edges: [], updatedAt: "" },
      exportReceipts: [],
      lastPeerErrorCode: options.peerError?.code ?? null,
      lastPeerErrorMessage: options.peerError?.message ?? null,
      lastPeerErrorAt: options.peerError ? "2026-03-01T11:40:00Z" : null,
      lastPeerErrorDeviceId: options.peerError ? "phone.pixel" : null,
      status: options.status ?? "Ondova device paired. Waiting for the next sync payload.",
      updatedAt: "2026-03-01T11:59:00Z",
    },
    agentCount: agents.length,
    memoryEventCount: 12,
    memoryNodeCount: 5,
    memoryEdgeCount: 3,
    latestExport: null,
    openGaps: options.openGaps ?? [],
    advertisedStreamIds: ["memory.account.7"],
  };
}

export function gap(streamId: string) {
  return {
    streamId,
    deviceId: "phone.pixel",
    missingFrom: 4,
    missingThrough: 6,
    status: "requested",
    requestedAt: "2026-03-01T11:45:00Z",
  };
}

export const READINESS = {
  contractId: "talix.continuity.v1",
  companionRoute: "/v1/continuity",
  commandSurface: ["read_ondova_sync_readiness"],
  networkServiceEnabled: true,
  pairingServer: SERVER,
  activePairingSession: null,
  redactionPolicy:
    "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and hidden/system/developer prompt fields.",
  workspaceRoot: "/home/ada/TALIX",
  exportRoot: "/home/ada/TALIX/Ondova Sync",
  status:
    "Ondova device paired. Waiting for the next sync payload. Local pairing sessions remain visible only to the desktop owner surface.",
  updatedAt: "2026-03-01T11:59:00Z",
};

/** A bridge answering every command of the Phone link area; `answers` replaces any of them. */
export function phoneLinkBridge(answers: Record<string, Answer> = {}) {
  return bridgeAnswering({
    bootstrap_workspace: async () => workspaceDocument(),
    read_ondova_pairing_device_state: async () => deviceState([]),
    read_ondova_sync_state_summary: async () => summary(),
    read_ondova_member_export_selection: async () => ({ scoped: false, includedMemberIds: [], updatedAt: null }),
    read_ondova_export_status: async () => ({
      exportRoot: READINESS.exportRoot,
      exists: false,
      fileCount: 0,
      latestReceipt: null,
      redactionPolicy: READINESS.redactionPolicy,
      updatedAt: "2026-03-01T11:59:00Z",
    }),
    read_ondova_sync_readiness: async () => READINESS,
    list_api_vault_sync_held_back: async () => [],
    read_ondova_messages_snapshot: async () => ({
      contactsAgents: [],
      conversations: [],
      outbox: [],
      warning: null,
      updatedAt: "2026-03-01T12:00:00Z",
    }),
    ...answers,
  });
}
