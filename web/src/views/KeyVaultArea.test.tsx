// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { healthWords, quotaWords, receiptLine, secretStateWords } from "./KeyVaultArea";
import { bridgeAnswering, button, callsOf, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { SIGNED_IN, SIGNED_OUT, workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const INTENT = { expectedAccountRef: "account.7", expectedAuthorityRevision: 3 };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function entry(id: string, changes: Record<string, unknown> = {}) {
  return {
    entryId: `vault.entry.${id.padEnd(32, "0")}`,
    providerId: "openai",
    providerLabel: "OpenAI",
    friendlyLabel: `Key ${id}`,
    credentialKind: "api_key",
    priority: 0,
    isDefault: false,
    healthState: "unverified",
    capabilities: ["chat"],
    quotaState: "unknown",
    quotaDetail: null,
    deviceId: "talix.desktop.x",
    deviceAvailability: "local",
    syncPolicy: "desktop-only",
    secretSyncState: "local-only",
    status: "active",
    revision: 1,
    lastVerifiedAt: null,
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
    source: "local",
    localSecretState: "stored-unverified",
    ...changes,
  };
}

function snapshot(localEntries: unknown[] = [], legacyCandidates: unknown[] = []) {
  return {
    accountRef: "account.7",
    deviceId: "talix.desktop.x",
    localEntries,
    remoteMetadata: [],
    receipts: [],
    legacyCandidates,
    cleanupPendingCount: 0,
    metadataSyncSupported: true,
    secretSyncSupported: false,
    secretSyncMessage: "Secret transfer is unavailable.",
    updatedAt: "2026-01-01T00:00:00.000Z",
  };
}

const outcome = (s: unknown) => ({ snapshot: s, receiptId: "vault.receipt.x", idempotent: false });

function nodeKey(state = "active") {
  return {
    keyId: `vault.agent.key.${"a".repeat(32)}`,
    agentId: "agent-1",
    label: "Desk agent",
    scopes: ["node:health", "node:read", "node:write"],
    state,
    revision: 1,
    createdAt: "t",
    updatedAt: "t",
    revokedAt: null,
    lastUsedAt: null,
  };
}

function vaultBridge(extra: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  let unlocked = false;
  return bridgeAnswering({
    bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
    read_api_vault_lock_state: async () => ({ unlocked }),
    unlock_api_vault: async () => {
      unlocked = true;
      return { unlocked };
    },
    lock_api_vault: async () => {
      unlocked = false;
      return { unlocked };
    },
    read_api_vault: async () => snapshot([entry("1", { isDefault: true })]),
    read_api_vault_sync_projection: async () => ({
      accountRef: "account.7",
      sourceDeviceId: "talix.desktop.x",
      entries: [],
      tombstones: [],
      generatedAt: "2026-01-01T00:00:00.000Z",
    }),
    list_node_agent_keys: async () => ({ accountRef: "account.7", keys: [], receipts: [], receiptId: "r", idempotent: false, updatedAt: "t" }),
    ...extra,
  });
}

describe("Key vault area", () => {
  it("is locked until the owner unlocks it, with the current intent on every call", async () => {
    const invoke = vaultBridge();
    const container = await renderArea("Key vault");
    expect(text(container, ".vault-lock-line")).toContain("The vault is locked.");
    expect(container.querySelector(".vault-entries")).toBeNull();
    expect(container.querySelector(".vault-node-keys")).toBeNull();
    await click(button(container, "Unlock"));
    expect(texts(container, ".vault-entries .vault-label")).toEqual(["Key 1"]);
    expect(texts(container, ".vault-entries .vault-default")).toEqual(["Default"]);
    for (const name of ["read_api_vault_lock_state", "unlock_api_vault", "read_api_vault"])
      expect(callsOf(invoke, name)[0]).toEqual({ input: INTENT });
    await click(button(container, "Lock"));
    expect(text(container, ".vault-lock-line")).toContain("locked");
  });

  it("adds a key with a masked field and a fresh request id per call, reading the stored state from localSecretState", async () => {
    const invoke = vaultBridge({
      create_api_vault_entry: async (args) => {
        const input = args["input"] as Record<string, unknown>;
        return outcome(snapshot([entry("2", { friendlyLabel: input["friendlyLabel"], localSecretState: "cleanup-pending", status: "cleanup_pending" })]));
      },
      retry_api_vault_cleanup: async () => outcome(snapshot()),
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    expect(element<HTMLInputElement>(container, "#vault-add-secret").type).toBe("password");
    await type(element(container, "#vault-add-label"), "Work");
    await type(element(container, "#vault-add-secret"), "sk-typed-secret");
    await click(button(container, "Add key"));
    await type(element(container, "#vault-add-label"), "Work");
    await type(element(container, "#vault-add-secret"), "sk-typed-secret");
    await click(button(container, "Add key"));
    const calls = callsOf(invoke, "create_api_vault_entry").map((c) => c["input"] as Record<string, unknown>);
    expect(calls).toHaveLength(2);
    expect(calls[0]).toMatchObject({ ...INTENT, friendlyLabel: "Work", secret: "sk-typed-secret", provider: null, syncPolicy: "desktop-only" });
    expect(calls[0]!["requestId"]).toMatch(UUID);
    expect(calls[1]!["requestId"]).not.toBe(calls[0]!["requestId"]);
    expect(element<HTMLInputElement>(container, "#vault-add-secret").value).toBe("");
    // A staged key whose keyring write did not finish: only the retry is offered.
    expect(texts(container, ".vault-secret-state")).toEqual(["Clean-up pending"]);
    expect(texts(container, ".vault-entries .record-actions button")).toEqual(["Retry cleanup"]);
    await click(button(container, "Retry cleanup"));
    expect(callsOf(invoke, "retry_api_vault_cleanup")[0]!["input"]).toMatchObject({ ...INTENT, entryId: entry("2").entryId });
    expect(text(container, ".vault-none")).toBe("No keys in the vault yet.");
  });

  // Regression: the table showed the stored codes ("unverified",
  // "unknown") and Recent changes "2026-12-31T23:32:11.570Z: create stored".
  it.each([
    ["health", () => healthWords("unverified"), "Not verified yet"],
    ["health of a verified key", () => healthWords("verified"), "Verified"],
    // Regression: a key the provider refused read "Works with problems", as a rate-limited one does.
    ["health of a key the provider refused", () => healthWords("degraded", "provider_refused_key"), "Refused by the provider: replace this key"],
    ["health of a key whose check could not finish", () => healthWords("degraded", null), "Works with problems"],
    ["quota", () => quotaWords("unknown"), "Not reported yet"],
    ["an unlisted code", () => quotaWords("over_budget"), "Over budget"],
    [
      "a receipt",
      () => receiptLine({ occurredAt: "2026-12-31T23:32:11.570Z", action: "create", result: "stored" }),
      `${new Date("2026-12-31T23:32:11.570Z").toLocaleString()}: Key added`,
    ],
    [
      "a receipt left half-done",
      () => receiptLine({ occurredAt: "2026-12-31T23:32:11.570Z", action: "create", result: "cleanup_pending" }),
      `${new Date("2026-12-31T23:32:11.570Z").toLocaleString()}: Key added (clean-up pending)`,
    ],
  ])("says the %s in words", (_name, said, words) => {
    expect(said()).toBe(words);
  });

  it("never says Stored over a key the keyring no longer holds", () => {
    expect(secretStateWords("missing")).not.toContain("Stored");
    expect(secretStateWords("missing")).toContain("add the key again");
    expect(secretStateWords("stored-unverified")).toBe("Stored on this computer");
  });

  it("keeps what was typed when the core refuses a key, and clears the form once one is added", async () => {
    let refuse = true;
    vaultBridge({
      create_api_vault_entry: async () =>
        refuse ? Promise.reject("vault_provider_unknown") : outcome(snapshot([entry("2", { friendlyLabel: "Work" })])),
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    await type(element(container, "#vault-add-label"), "Work");
    await type(element(container, "#vault-add-secret"), "sk-typed-secret");
    await click(button(container, "Add key"));
    expect(text(container, ".vault-error")).toBe("vault_provider_unknown");
    expect(element<HTMLInputElement>(container, "#vault-add-label").value).toBe("Work");
    expect(element<HTMLInputElement>(container, "#vault-add-secret").value).toBe("sk-typed-secret");
    refuse = false;
    await click(button(container, "Add key"));
    expect(texts(container, ".vault-entries .vault-label")).toEqual(["Work"]);
    expect(element<HTMLInputElement>(container, "#vault-add-label").value).toBe("");
    expect(element<HTMLInputElement>(container, "#vault-add-secret").value).toBe("");
  });

  it("verifies with progress, reveals and hides, and deletes only after a confirmation", async () => {
    let finishVerify: (value: unknown) => void = () => {};
    const invoke = vaultBridge({
      verify_api_vault_entry: () => new Promise((resolve) => (finishVerify = resolve)),
      reveal_api_vault_entry: async () => ({ entryId: entry("1").entryId, providerId: "openai", value: "sk-shown-now" }),
      delete_api_vault_entry: async () => outcome(snapshot()),
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    await click(button(container, "Verify"));
    expect(texts(container, ".vault-health")).toEqual(["Verifying…"]);
    expect(callsOf(invoke, "verify_api_vault_entry")[0]!["input"]).toMatchObject({ ...INTENT, expectedRevision: 1 });
    finishVerify(outcome(snapshot([entry("1", { isDefault: true, healthState: "verified", localSecretState: "available", revision: 2 })])));
    await click(button(container, "Reveal"));
    expect(texts(container, ".vault-health")).toEqual(["Verified"]);
    expect(texts(container, ".vault-secret-state")[0]).toContain("Stored on this computer");
    expect(text(container, ".vault-revealed")).toBe("sk-shown-now");
    await click(button(container, "Hide"));
    expect(container.querySelector(".vault-revealed")).toBeNull();
    await click(button(container, "Delete"));
    expect(callsOf(invoke, "delete_api_vault_entry")).toHaveLength(0);
    await click(button(container, "Confirm delete"));
    expect(callsOf(invoke, "delete_api_vault_entry")[0]!["input"]).toMatchObject({ ...INTENT, expectedRevision: 2 });
    expect(text(container, ".vault-none")).toBe("No keys in the vault yet.");
  });

  it("claims a provider-setup key only after the confirmation tick", async () => {
    const candidate = { quarantineId: `vault.legacy.${"b".repeat(32)}`, providerId: "openai", providerLabel: "OpenAI", credentialKind: "api_key", ownership: "this-account-unclaimed", status: "pending_claim", updatedAt: "t" };
    const invoke = vaultBridge({
      read_api_vault: async () => snapshot([], [candidate]),
      claim_api_vault_legacy_entry: async () => outcome(snapshot([entry("3")])),
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    expect(button(container, "Claim").disabled).toBe(true);
    await click(element(container, ".vault-legacy input[type='checkbox']"));
    await click(button(container, "Claim"));
    expect(callsOf(invoke, "claim_api_vault_legacy_entry")[0]!["input"]).toMatchObject({ ...INTENT, quarantineId: candidate.quarantineId, userConfirmed: true });
    expect(texts(container, ".vault-entries .vault-label")).toEqual(["Key 3"]);
  });

  it("mints a node key into a one-time dialog, and revokes it", async () => {
    let keys: unknown[] = [];
    const invoke = vaultBridge({
      list_node_agent_keys: async () => ({ accountRef: "account.7", keys, receipts: [], receiptId: "r", idempotent: false, updatedAt: "t" }),
      mint_node_agent_key: async () => {
        keys = [nodeKey()];
        return { entry: nodeKey(), revealedKey: "talix_node_onceonly", receiptId: "r", idempotent: false };
      },
      revoke_node_agent_key: async () => {
        keys = [nodeKey("revoked")];
        return { entry: nodeKey("revoked"), receiptId: "r", idempotent: false };
      },
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    expect(text(container, ".vault-node-none")).toBe("No node agent keys yet.");
    await type(element(container, "#vault-mint-agent"), "agent-1");
    await type(element(container, "#vault-mint-label"), "Desk agent");
    await click(button(container, "Mint key"));
    expect(text(container, "#vault-node-key-text")).toBe("talix_node_onceonly");
    await click(button(container, "I have copied it"));
    expect(container.querySelector("#vault-node-key-text")).toBeNull();
    await click(button(container, "Revoke"));
    expect(texts(container, ".vault-node-state")).toEqual(["Revoked"]);
    expect(callsOf(invoke, "revoke_node_agent_key")[0]!["input"]).toMatchObject({ ...INTENT, expectedRevision: 1 });
    // Regression: the form sent no scopes, so the key got the write-only
    // default and every brain route answered 403. It starts with the
    // scopes that read and search the brain.
    expect(callsOf(invoke, "mint_node_agent_key")[0]!["input"]).toMatchObject({
      ...INTENT,
      agentId: "agent-1",
      label: "Desk agent",
      scopes: ["node:health", "node:read", "brain:read", "brain:search"],
    });
    expect(texts(container, ".vault-node-list td")).toContain("Check that TALIX OS answers, Read the node card, Send conversation context");
  });

  it("mints with the scopes chosen in the form, and needs at least one", async () => {
    const invoke = vaultBridge({
      list_node_agent_keys: async () => ({ accountRef: "account.7", keys: [], receipts: [], receiptId: "r", idempotent: false, updatedAt: "t" }),
      mint_node_agent_key: async () => ({ entry: nodeKey(), revealedKey: "talix_node_onceonly", receiptId: "r", idempotent: false }),
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    await type(element(container, "#vault-mint-agent"), "agent-2");
    await type(element(container, "#vault-mint-label"), "Writer");
    const box = (scope: string) => element(container, `.vault-mint-scopes input[value="${scope}"]`) as HTMLInputElement;
    expect(box("node:write").checked).toBe(false);
    for (const scope of ["node:health", "node:read", "brain:read", "brain:search"]) await click(box(scope));
    expect((element(container, "#vault-mint-submit") as HTMLButtonElement).disabled).toBe(true);
    await click(box("brain:propose"));
    await click(box("brain:read"));
    await click(button(container, "Mint key"));
    expect(callsOf(invoke, "mint_node_agent_key")[0]!["input"]).toMatchObject({
      agentId: "agent-2",
      scopes: ["brain:read", "brain:propose"],
    });
    // Regression: after a mint the form kept the last key's agent id, name
    // and scopes. It starts again for the next key.
    expect((element(container, "#vault-mint-agent") as HTMLInputElement).value).toBe("");
    expect((element(container, "#vault-mint-label") as HTMLInputElement).value).toBe("");
    expect(box("brain:propose").checked).toBe(false);
    expect(box("brain:search").checked).toBe(true);
  });

  it("keeps what was typed when a mint is refused", async () => {
    vaultBridge({
      list_node_agent_keys: async () => ({ accountRef: "account.7", keys: [], receipts: [], receiptId: "r", idempotent: false, updatedAt: "t" }),
      mint_node_agent_key: async () => Promise.reject("node_agent_id_invalid: use letters, digits and hyphens"),
    });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    await type(element(container, "#vault-mint-agent"), "agent 3");
    await type(element(container, "#vault-mint-label"), "Reader");
    await click(button(container, "Mint key"));
    expect(text(container, ".vault-node-error")).toContain("use letters, digits and hyphens");
    expect((element(container, "#vault-mint-agent") as HTMLInputElement).value).toBe("agent 3");
    expect((element(container, "#vault-mint-label") as HTMLInputElement).value).toBe("Reader");
  });

  it("shows the core's sentence, and asks to sign in when nobody is", async () => {
    vaultBridge({ read_api_vault: async () => Promise.reject("vault_owner_lock_unavailable") });
    const container = await renderArea("Key vault");
    await click(button(container, "Unlock"));
    expect(text(container, ".vault-error")).toBe("vault_owner_lock_unavailable");
    unmount();
    bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_OUT }) });
    const signedOut = await renderArea("Key vault");
    expect(text(signedOut, ".vault-signed-out")).toBe("Sign in to open the key vault.");
  });
});
