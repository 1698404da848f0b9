// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { button, callsOf, click, renderArea, text, texts, unmount } from "../testing/dom";
import { phoneLinkBridge } from "../testing/phoneLink";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";

afterEach(unmount);

const INTENT = { expectedAccountRef: "account.7", expectedAuthorityRevision: 3 };

function held(id: string, changes: Record<string, unknown> = {}) {
  return {
    entryId: `vault.entry.${id}`,
    friendlyLabel: `Key ${id}`,
    providerId: "openai",
    providerLabel: "Open AI",
    revision: 4,
    code: "vault_provider_metadata_requires_repair",
    reason: `Key ${id} is stored under an older provider name, so it is not shared with the phone.`,
    repairable: true,
    ...changes,
  };
}

describe("vault keys the phone sync holds back", () => {
  it("shows each with its reason and one action; Repair takes it off the list", async () => {
    let current = [held("stale"), held("odd", { code: "vault_capabilities_storage_invalid", repairable: false })];
    const invoke = phoneLinkBridge({
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      list_api_vault_sync_held_back: async () => current,
      repair_api_vault_sync_entry: async () => {
        current = current.slice(1);
        return current;
      },
    });
    const container = await renderArea("Phone link");
    expect(text(container, "#phone-vault-held-title")).toBe("Vault keys not shared with the phone");
    expect(texts(container, ".phone-vault-held-label")).toEqual(["Key stale", "Key odd"]);
    expect(texts(container, ".phone-vault-held-reason")[0]).toContain("not shared with the phone");
    expect(texts(container, ".phone-vault-held-remove")).toEqual(["Remove it in the Key vault area."]);
    expect(callsOf(invoke, "list_api_vault_sync_held_back")[0]).toEqual({ input: INTENT });

    await click(button(container, "Repair"));
    const repair = callsOf(invoke, "repair_api_vault_sync_entry")[0]?.input as Record<string, unknown>;
    expect(repair).toMatchObject({ ...INTENT, entryId: "vault.entry.stale", expectedRevision: 4 });
    expect(typeof repair["requestId"]).toBe("string");
    expect(texts(container, ".phone-vault-held-label")).toEqual(["Key odd"]);
  });

  it("shows nothing while every key is shared, and nothing is asked while signed out", async () => {
    const invoke = phoneLinkBridge({ bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }) });
    const container = await renderArea("Phone link");
    expect(container.querySelector("#phone-vault-held")).toBeNull();
    expect(callsOf(invoke, "list_api_vault_sync_held_back").length).toBeGreaterThan(0);
    unmount();
    const signedOut = phoneLinkBridge();
    await renderArea("Phone link");
    expect(callsOf(signedOut, "list_api_vault_sync_held_back")).toEqual([]);
  });
});
