// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, coreSentence, renderArea, text, texts, unmount } from "../testing/dom";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const INTENT = { expectedAccountRef: "account.7", expectedAuthorityRevision: 3 };

function shared(id: string, changes: Record<string, unknown> = {}) {
  return {
    vaultId: "vault.account.7",
    entryId: `vault.entry.${id.padEnd(32, "0")}`,
    metadataKind: "api-key",
    label: `Shared ${id}`,
    status: "active",
    redacted: true,
    provider: "openai",
    keyKind: "api-key",
    priority: 0,
    selectionRole: "standard",
    healthState: "healthy",
    capabilities: ["chat"],
    quotaState: "available",
    ownerAccountRef: "account.7",
    ownerDeviceId: "talix.desktop.x",
    availability: ["this-device", "trusted-desktop", "shared-talix-devices"],
    syncPolicy: "shared-talix-devices",
    secretSyncAuthorized: false,
    revision: 2,
    updatedAt: "2026-01-02T00:00:00.000Z",
    ...changes,
  };
}

function projection(entries: unknown[] = [], tombstones: unknown[] = []) {
  return { accountRef: "account.7", sourceDeviceId: "talix.desktop.x", entries, tombstones, generatedAt: "t" };
}

function remote(id: string, deviceId: string, changes: Record<string, unknown> = {}) {
  return {
    entryId: `vault.entry.${id}`,
    providerId: "anthropic",
    providerLabel: "Anthropic",
    friendlyLabel: `Phone ${id}`,
    credentialKind: "api_key",
    priority: 0,
    isDefault: false,
    healthState: "verified",
    capabilities: ["chat"],
    quotaState: "available",
    quotaDetail: null,
    deviceId,
    deviceAvailability: "remote_metadata_only",
    syncPolicy: "mobile-only",
    secretSyncState: "unavailable",
    status: "active",
    revision: 1,
    lastVerifiedAt: null,
    createdAt: "t",
    updatedAt: "t",
    source: "remote-metadata",
    localSecretState: "metadata-only",
    ...changes,
  };
}

function snapshot(remoteMetadata: unknown[]) {
  return {
    accountRef: "account.7",
    deviceId: "talix.desktop.x",
    localEntries: [],
    remoteMetadata,
    receipts: [],
    legacyCandidates: [],
    cleanupPendingCount: 0,
    metadataSyncSupported: true,
    secretSyncSupported: false,
    secretSyncMessage: "Secret transfer is unavailable.",
    updatedAt: "t",
  };
}

function bridge(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  let unlocked = false;
  return bridgeAnswering({
    bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
    read_api_vault_lock_state: async () => ({ unlocked }),
    unlock_api_vault: async () => {
      unlocked = true;
      return { unlocked };
    },
    list_node_agent_keys: async () => ({ accountRef: "account.7", keys: [], receipts: [], receiptId: "r", idempotent: false, updatedAt: "t" }),
    ...answers,
  });
}

describe("Key vault metadata sync", () => {
  it("lists what this device shares and its deletions while the vault stays locked", async () => {
    const invoke = bridge({
      read_api_vault_sync_projection: async () =>
        projection(
          [shared("1", { selectionRole: "default" }), shared("2", { status: "expired", healthState: "invalid" })],
          [{ entryId: "vault.entry.gone", providerId: "openai", revision: 3, deletedAt: "2026-01-03T00:00:00.000Z" }],
        ),
    });
    const container = await renderArea("Key vault");
    expect(text(container, ".vault-lock-line")).toContain("locked");
    expect(texts(container, ".vault-shared-label")).toEqual(["Shared 1", "Shared 2"]);
    // Regression: roles, states, places and deletions read as their codes
    // ("standard", "this-device, trusted-desktop", "openai key deleted at
    // 2026-01-03T00:00:00.000Z").
    expect(texts(container, ".vault-shared-role")).toEqual(["Default", "Standard"]);
    expect(texts(container, ".vault-shared-status")).toEqual(["Active", "Expired"]);
    expect(texts(container, ".vault-shared-availability")[0]).toBe("This computer, your trusted desktops, your TALIX devices");
    expect(texts(container, ".vault-shared-revision")).toEqual(["2", "2"]);
    expect(texts(container, ".vault-shared-deletions li")).toEqual([
      `OpenAI key deleted ${new Date("2026-01-03T00:00:00.000Z").toLocaleString()}`,
    ]);
    expect(callsOf(invoke, "read_api_vault_sync_projection")[0]).toEqual({ input: INTENT });
    expect(container.querySelector(".vault-remote")).toBeNull();
  });

  it("shows why the shared projection could not be read", async () => {
    bridge({ read_api_vault_sync_projection: async () => Promise.reject("Unable to export Vault metadata: disk I/O error") });
    const container = await renderArea("Key vault");
    expect(text(container, ".vault-sync-blocked p")).toBe("What this device shares could not be read:");
    expect(coreSentence(container, ".vault-sync-blocked .vault-error")).toBe("Unable to export Vault metadata: disk I/O error");
    expect(container.querySelector(".vault-shared-entries")).toBeNull();
  });

  it("groups other devices' metadata by device, default first, and reads both lists again on Refresh", async () => {
    let reads = 0;
    const invoke = bridge({
      read_api_vault_sync_projection: async () => projection(),
      read_api_vault: async () => {
        reads += 1;
        const phone = [remote("a", "device.phone.one", { isDefault: true }), remote("b", "device.phone.one")];
        const tablet = [remote("t", "device.tablet.two")];
        return snapshot(reads === 1 ? phone : [...phone, ...tablet]);
      },
    });
    const container = await renderArea("Key vault");
    expect(text(container, ".vault-shared-none")).toBe("Nothing is shared yet.");
    await click(button(container, "Unlock"));
    expect(texts(container, ".vault-remote-device-id")).toEqual(["device.phone.one"]);
    expect(texts(container, ".vault-remote-label")).toEqual(["Phone a", "Phone b"]);
    expect(text(container, '.vault-remote li[data-entry="vault.entry.a"]')).toContain("default");
    expect(texts(container, ".vault-remote-note")).toEqual([
      "metadata only, secret not on this device",
      "metadata only, secret not on this device",
    ]);
    const before = callsOf(invoke, "read_api_vault_sync_projection").length;
    await click(button(container, "Refresh"));
    expect(texts(container, ".vault-remote-device-id")).toEqual(["device.phone.one", "device.tablet.two"]);
    expect(callsOf(invoke, "read_api_vault_sync_projection")).toHaveLength(before + 1);
  });
});
