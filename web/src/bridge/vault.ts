// The key vault's commands: the owner's lock, the vault snapshot, provider
// keys (add, edit, default, verify, reveal, delete, clean-up retry, legacy
// claim) and node agent keys (list, mint, revoke, regenerate). Every call
// carries the intent the view last read (account reference and authority
// revision) and every change a fresh request id, so a repeated click is one
// change. Each answer is checked for the fields the view reads.
import { flag, integer, list, listOf, optionalText, record, ShapeError, text, textItem, type Fields } from "./shape";
import { invoke } from "./talix";

export interface VaultIntent {
  readonly expectedAccountRef: string;
  readonly expectedAuthorityRevision: number;
}

export interface VaultEntry {
  readonly entryId: string;
  readonly providerId: string;
  readonly providerLabel: string;
  readonly friendlyLabel: string;
  readonly credentialKind: string;
  readonly priority: number;
  readonly isDefault: boolean;
  readonly healthState: string;
  readonly capabilities: readonly string[];
  readonly quotaState: string;
  readonly quotaDetail: string | null;
  readonly deviceId: string;
  readonly syncPolicy: string;
  readonly status: string;
  readonly revision: number;
  readonly lastVerifiedAt: string | null;
  readonly source: string;
  readonly localSecretState: string;
  /** Why the last live check failed, when the provider said ("provider_refused_key"); null otherwise. */
  readonly healthReason: string | null;
}

export interface VaultReceipt {
  readonly receiptId: string;
  readonly action: string;
  readonly entryId: string | null;
  readonly providerId: string | null;
  readonly result: string;
  readonly detailCode: string;
  readonly occurredAt: string;
}

export interface LegacyCandidate {
  readonly quarantineId: string;
  readonly providerId: string;
  readonly providerLabel: string;
  readonly credentialKind: string;
  readonly ownership: string;
}

export interface VaultSnapshot {
  readonly accountRef: string;
  readonly localEntries: readonly VaultEntry[];
  readonly remoteMetadata: readonly VaultEntry[];
  readonly receipts: readonly VaultReceipt[];
  readonly legacyCandidates: readonly LegacyCandidate[];
  readonly cleanupPendingCount: number;
  readonly secretSyncMessage: string;
}

/** One credential of this device as its trusted devices see it: never a secret. */
export interface SyncMetadataEntry {
  readonly entryId: string;
  readonly label: string;
  readonly status: string;
  readonly provider: string;
  readonly selectionRole: string;
  readonly healthState: string;
  readonly quotaState: string;
  readonly availability: readonly string[];
  readonly syncPolicy: string;
  readonly revision: number;
  readonly updatedAt: string;
}

export interface SyncTombstone {
  readonly entryId: string;
  readonly providerId: string;
  readonly revision: number;
  readonly deletedAt: string;
}

/** This device's redacted vault as the phone pulls it. */
export interface VaultSyncProjection {
  readonly accountRef: string;
  readonly sourceDeviceId: string;
  readonly entries: readonly SyncMetadataEntry[];
  readonly tombstones: readonly SyncTombstone[];
  readonly generatedAt: string;
}

export interface VaultOutcome {
  readonly snapshot: VaultSnapshot;
  readonly receiptId: string;
  readonly idempotent: boolean;
}

export interface NodeKey {
  readonly keyId: string;
  readonly agentId: string;
  readonly label: string;
  readonly scopes: readonly string[];
  readonly state: string;
  readonly revision: number;
  readonly lastUsedAt: string | null;
}

export interface NodeKeyList {
  readonly keys: readonly NodeKey[];
}

export interface NodeKeyOutcome {
  readonly entry: NodeKey;
  /** The key's text, present only on the call that made it. */
  readonly revealedKey: string | null;
}

export function malformedVaultSentence(command: string, where: string): string {
  return `The core answered ${command} with a value that is not what TALIX OS expects: ${where} is missing or has the wrong type.`;
}

/** The intent of the account the workspace document names, or null when nobody is signed in. */
export function intentOf(accountId: number | null, authorityRevision: number): VaultIntent | null {
  if (accountId === null || accountId <= 0 || authorityRevision <= 0) return null;
  return { expectedAccountRef: `account.${accountId}`, expectedAuthorityRevision: authorityRevision };
}

function requestId(): string {
  return crypto.randomUUID();
}

function parseEntry(value: unknown, where: string): VaultEntry {
  const o = record(value, where);
  return {
    entryId: text(o, "entryId", where),
    providerId: text(o, "providerId", where),
    providerLabel: text(o, "providerLabel", where),
    friendlyLabel: text(o, "friendlyLabel", where),
    credentialKind: text(o, "credentialKind", where),
    priority: integer(o, "priority", where),
    isDefault: flag(o, "isDefault", where),
    healthState: text(o, "healthState", where),
    capabilities: list(o, "capabilities", where, textItem),
    quotaState: text(o, "quotaState", where),
    quotaDetail: optionalText(o, "quotaDetail", where),
    deviceId: text(o, "deviceId", where),
    syncPolicy: text(o, "syncPolicy", where),
    status: text(o, "status", where),
    revision: integer(o, "revision", where),
    lastVerifiedAt: optionalText(o, "lastVerifiedAt", where),
    source: text(o, "source", where),
    localSecretState: text(o, "localSecretState", where),
    healthReason: optionalText(o, "healthReason", where),
  };
}

function parseReceipt(value: unknown, where: string): VaultReceipt {
  const o = record(value, where);
  return {
    receiptId: text(o, "receiptId", where),
    action: text(o, "action", where),
    entryId: optionalText(o, "entryId", where),
    providerId: optionalText(o, "providerId", where),
    result: text(o, "result", where),
    detailCode: text(o, "detailCode", where),
    occurredAt: text(o, "occurredAt", where),
  };
}

function parseCandidate(value: unknown, where: string): LegacyCandidate {
  const o = record(value, where);
  return {
    quarantineId: text(o, "quarantineId", where),
    providerId: text(o, "providerId", where),
    providerLabel: text(o, "providerLabel", where),
    credentialKind: text(o, "credentialKind", where),
    ownership: text(o, "ownership", where),
  };
}

export function parseVaultSnapshot(value: unknown, where = "snapshot"): VaultSnapshot {
  const o = record(value, where);
  return {
    accountRef: text(o, "accountRef", where),
    localEntries: list(o, "localEntries", where, parseEntry),
    remoteMetadata: list(o, "remoteMetadata", where, parseEntry),
    receipts: list(o, "receipts", where, parseReceipt),
    legacyCandidates: list(o, "legacyCandidates", where, parseCandidate),
    cleanupPendingCount: integer(o, "cleanupPendingCount", where),
    secretSyncMessage: text(o, "secretSyncMessage", where),
  };
}

function parseSyncEntry(value: unknown, where: string): SyncMetadataEntry {
  const o = record(value, where);
  return {
    entryId: text(o, "entryId", where),
    label: text(o, "label", where),
    status: text(o, "status", where),
    provider: text(o, "provider", where),
    selectionRole: text(o, "selectionRole", where),
    healthState: text(o, "healthState", where),
    quotaState: text(o, "quotaState", where),
    availability: list(o, "availability", where, textItem),
    syncPolicy: text(o, "syncPolicy", where),
    revision: integer(o, "revision", where),
    updatedAt: text(o, "updatedAt", where),
  };
}

function parseSyncTombstone(value: unknown, where: string): SyncTombstone {
  const o = record(value, where);
  return {
    entryId: text(o, "entryId", where),
    providerId: text(o, "providerId", where),
    revision: integer(o, "revision", where),
    deletedAt: text(o, "deletedAt", where),
  };
}

export function parseVaultSyncProjection(value: unknown, where = "projection"): VaultSyncProjection {
  const o = record(value, where);
  return {
    accountRef: text(o, "accountRef", where),
    sourceDeviceId: text(o, "sourceDeviceId", where),
    entries: list(o, "entries", where, parseSyncEntry),
    tombstones: list(o, "tombstones", where, parseSyncTombstone),
    generatedAt: text(o, "generatedAt", where),
  };
}

function parseOutcome(value: unknown): VaultOutcome {
  const o = record(value, "outcome");
  return {
    snapshot: parseVaultSnapshot(o["snapshot"], "outcome.snapshot"),
    receiptId: text(o, "receiptId", "outcome"),
    idempotent: flag(o, "idempotent", "outcome"),
  };
}

function parseNodeKey(value: unknown, where: string): NodeKey {
  const o = record(value, where);
  return {
    keyId: text(o, "keyId", where),
    agentId: text(o, "agentId", where),
    label: text(o, "label", where),
    scopes: list(o, "scopes", where, textItem),
    state: text(o, "state", where),
    revision: integer(o, "revision", where),
    lastUsedAt: optionalText(o, "lastUsedAt", where),
  };
}

function parseNodeKeyOutcome(value: unknown): NodeKeyOutcome {
  const o: Fields = record(value, "outcome");
  return { entry: parseNodeKey(o["entry"], "outcome.entry"), revealedKey: optionalText(o, "revealedKey", "outcome") };
}

async function checked<T>(command: string, input: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, { input });
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedVaultSentence(command, error.where));
    throw error;
  }
}

const lockState = (value: unknown) => flag(record(value, "lock"), "unlocked", "lock");

export const readVaultLockState = (intent: VaultIntent) => checked("read_api_vault_lock_state", { ...intent }, lockState);
export const unlockVault = (intent: VaultIntent) => checked("unlock_api_vault", { ...intent }, lockState);
export const lockVault = (intent: VaultIntent) => checked("lock_api_vault", { ...intent }, lockState);
export const readVault = (intent: VaultIntent) => checked("read_api_vault", { ...intent }, (v) => parseVaultSnapshot(v));
// No unlock needed: the projection holds no secret.
export const readVaultSyncProjection = (intent: VaultIntent) =>
  checked("read_api_vault_sync_projection", { ...intent }, (v) => parseVaultSyncProjection(v));

/** A local entry the phone sync holds back, and why. */
export interface HeldBackEntry {
  readonly entryId: string;
  readonly friendlyLabel: string;
  readonly providerId: string;
  readonly providerLabel: string;
  readonly revision: number;
  readonly code: string;
  readonly reason: string;
  readonly repairable: boolean;
}

function parseHeldBack(value: unknown): HeldBackEntry[] {
  return listOf(value, "heldBack", (item, where) => {
    const o = record(item, where);
    return {
      entryId: text(o, "entryId", where),
      friendlyLabel: text(o, "friendlyLabel", where),
      providerId: text(o, "providerId", where),
      providerLabel: text(o, "providerLabel", where),
      revision: integer(o, "revision", where),
      code: text(o, "code", where),
      reason: text(o, "reason", where),
      repairable: flag(o, "repairable", where),
    };
  });
}

export const readHeldBackEntries = (intent: VaultIntent) =>
  checked("list_api_vault_sync_held_back", { ...intent }, parseHeldBack);

/** Brings a held-back entry's provider names in line with the catalog; the entries still held back. */
export const repairHeldBackEntry = (intent: VaultIntent, entry: HeldBackEntry) =>
  checked(
    "repair_api_vault_sync_entry",
    { ...intent, requestId: requestId(), entryId: entry.entryId, expectedRevision: entry.revision },
    parseHeldBack,
  );

export interface NewVaultEntry {
  readonly provider: string | null;
  readonly friendlyLabel: string;
  readonly secret: string;
  readonly priority: number;
  readonly isDefault: boolean;
  readonly syncPolicy: string;
}

export const createVaultEntry = (intent: VaultIntent, entry: NewVaultEntry) =>
  checked("create_api_vault_entry", { ...intent, requestId: requestId(), ...entry }, parseOutcome);

export interface VaultEntryEdit {
  readonly friendlyLabel: string;
  readonly priority: number;
  readonly isDefault: boolean;
  readonly syncPolicy: string;
}

export const updateVaultEntry = (intent: VaultIntent, entry: VaultEntry, edit: VaultEntryEdit) =>
  checked(
    "update_api_vault_entry",
    { ...intent, requestId: requestId(), entryId: entry.entryId, expectedRevision: entry.revision, ...edit },
    parseOutcome,
  );

const atRevision = (command: string) => (intent: VaultIntent, entry: VaultEntry) =>
  checked(command, { ...intent, requestId: requestId(), entryId: entry.entryId, expectedRevision: entry.revision }, parseOutcome);

export const selectVaultEntry = atRevision("select_api_vault_entry");
export const verifyVaultEntry = atRevision("verify_api_vault_entry");
export const deleteVaultEntry = atRevision("delete_api_vault_entry");

export const retryVaultCleanup = (intent: VaultIntent, entry: VaultEntry) =>
  checked("retry_api_vault_cleanup", { ...intent, requestId: requestId(), entryId: entry.entryId }, parseOutcome);

export const claimLegacyCredential = (intent: VaultIntent, candidate: LegacyCandidate, friendlyLabel: string) =>
  checked(
    "claim_api_vault_legacy_entry",
    {
      ...intent,
      requestId: requestId(),
      quarantineId: candidate.quarantineId,
      userConfirmed: true,
      friendlyLabel,
      syncPolicy: "desktop-only",
    },
    parseOutcome,
  );

export const revealVaultEntry = (intent: VaultIntent, entry: VaultEntry) =>
  checked("reveal_api_vault_entry", { ...intent, entryId: entry.entryId }, (value) =>
    text(record(value, "revealed"), "value", "revealed"),
  );

export const listNodeKeys = (intent: VaultIntent) =>
  checked("list_node_agent_keys", { ...intent, requestId: requestId() }, (value): NodeKeyList => ({
    keys: list(record(value, "keys"), "keys", "keys", parseNodeKey),
  }));

// Every scope a node agent key can carry, in the order the mint form lists them.
export const NODE_KEY_SCOPES = [
  "node:health",
  "node:read",
  "node:write",
  "brain:read",
  "brain:search",
  "brain:propose",
  "skills:list",
  "skills:read",
  "skills:propose",
  "skills:publish",
  "rules:read",
  "rules:propose",
] as const;

// What the mint form starts with: enough for an outside agent to read and
// search the brain, nothing that writes.
export const DEFAULT_NODE_KEY_SCOPES: readonly string[] = ["node:health", "node:read", "brain:read", "brain:search"];

export const mintNodeKey = (intent: VaultIntent, agentId: string, label: string, scopes: readonly string[]) =>
  checked("mint_node_agent_key", { ...intent, requestId: requestId(), agentId, label, scopes }, parseNodeKeyOutcome);

const keyAtRevision = (command: string) => (intent: VaultIntent, key: NodeKey) =>
  checked(command, { ...intent, requestId: requestId(), keyId: key.keyId, expectedRevision: key.revision }, parseNodeKeyOutcome);

export const revokeNodeKey = keyAtRevision("revoke_node_agent_key");
export const regenerateNodeKey = keyAtRevision("regenerate_node_agent_key");
