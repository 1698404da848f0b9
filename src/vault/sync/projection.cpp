#include "vault/sync/projection.h"

#include "storage/sqlite.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/vocabulary.h"

namespace talix::vault {

Result<std::string> wire_status(std::string_view stored) {
    if (stored == "active" || stored == "revoked") return std::string(stored);
    if (stored == "disabled") return std::string("expired");
    return fail("vault_status_not_exportable");
}

std::string wire_key_kind(std::string_view stored_credential_kind) {
    return stored_credential_kind == "oauth" ? "oauth-token" : "api-key";
}

std::string selection_role(bool is_default, std::int64_t priority) {
    if (is_default) return "default";
    return priority > 0 ? "fallback" : "standard";
}

Result<std::string> wire_health_state(std::string_view stored) {
    if (stored == "verified") return std::string("healthy");
    if (stored == "unverified" || stored == "degraded" || stored == "revoked") return std::string(stored);
    if (stored == "unavailable" || stored == "error") return std::string("invalid");
    return fail("vault_health_state_invalid");
}

Result<std::string> wire_sync_policy(std::string_view stored) {
    if (stored == "local-device-only" || stored == "desktop-only" || stored == "mobile-only")
        return std::string(stored);
    if (stored == "shared-metadata") return std::string("shared-talix-devices");
    if (stored == "encrypted-trusted-device-sync-pending-grant") return std::string("trusted-device-encrypted-sync");
    return fail("vault_sync_policy_invalid");
}

std::vector<std::string> wire_availability(std::string_view stored_policy) {
    std::vector<std::string> out = {"this-device", "trusted-desktop"};
    if (stored_policy == "shared-metadata" || stored_policy == "encrypted-trusted-device-sync-pending-grant")
        out.emplace_back("shared-talix-devices");
    return out;
}

namespace projection_detail {

Result<VaultSyncMetadataEntry> exported_entry(const storage::Statement& s, const VaultStore& store) {
    VaultSyncMetadataEntry e;
    e.entry_id = s.column_text(0);
    TRY(validate_entry_id(e.entry_id));
    const std::string provider_id = s.column_text(1);
    const std::string provider_label = s.column_text(2);
    auto definition = provider_definition(provider_id);
    if (!definition) definition = provider_definition(provider_label);
    if (!definition) return fail(std::move(definition).error());
    if (definition->id != provider_id || definition->label != provider_label)
        return fail("vault_provider_metadata_requires_repair");
    e.capabilities = TRY(parse_capabilities(s.column_view(8)));
    e.vault_id = "vault." + store.owner_account_ref();
    e.metadata_kind = "api-key";
    e.label = TRY(validate_public_label("friendly_label", s.column_text(3), 120));
    e.status = TRY(wire_status(s.column_view(11)));
    e.key_kind = wire_key_kind(s.column_view(4));
    e.priority = s.column_int64(5);
    e.selection_role = selection_role(s.column_int64(6) == 1, e.priority);
    e.health_state = TRY(wire_health_state(s.column_view(7)));
    const std::string stored_policy = s.column_text(10);
    e.availability = wire_availability(stored_policy);
    e.sync_policy = TRY(wire_sync_policy(stored_policy));
    e.provider = provider_id;
    e.revision = s.column_int64(12);
    e.quota_state = s.column_text(9);
    e.updated_at = s.column_text(13);
    e.owner_account_ref = store.owner_account_ref();
    e.owner_device_id = store.device_id();
    e.redacted = true;
    e.secret_sync_authorized = false;
    return e;
}

// The stored provider names when the catalog still knows the provider by
// its id or its label, so a repair can write the catalog's names back.
bool provider_repairable(std::string_view provider_id, std::string_view provider_label) {
    auto definition = provider_definition(provider_id);
    if (!definition) definition = provider_definition(provider_label);
    return definition.has_value();
}

VaultSyncHeldBack held_back_row(const storage::Statement& s, std::string code) {
    VaultSyncHeldBack held;
    held.entry_id = s.column_text(0);
    held.provider_id = s.column_text(1);
    held.provider_label = s.column_text(2);
    held.friendly_label = s.column_text(3);
    held.revision = s.column_int64(12);
    held.reason = held_back_reason(code, held.provider_label);
    held.repairable = code == "vault_provider_metadata_requires_repair" &&
                      provider_repairable(held.provider_id, held.provider_label);
    held.code = std::move(code);
    return held;
}

}  // namespace projection_detail

std::string held_back_reason(std::string_view code, std::string_view provider_label) {
    if (code == "vault_provider_metadata_requires_repair")
        return "This key is stored under a provider name the provider list no longer uses (\"" +
               std::string(provider_label) + "\"), so it is not shared with the phone. Repair it to take the current name.";
    if (code == "vault_provider_unknown_choose_provider")
        return "This key names a provider that is no longer offered, so it is not shared with the phone. Remove it "
               "and add the key again under a current provider.";
    if (code == "vault_friendly_label_invalid_or_secret_shaped")
        return "This key's label is empty, too long or looks like a secret, so it is not shared with the phone. "
               "Remove it and add the key again with a plain label.";
    return "This key's stored details are damaged (" + std::string(code) +
           "), so it is not shared with the phone. Remove it and add the key again.";
}

Result<std::vector<VaultSyncHeldBack>> held_back_sync_entries(VaultStore& store) {
    std::vector<VaultSyncHeldBack> held;
    TRY(export_sync_projection(store, &held));
    return held;
}

Result<ApiVaultSyncProjection> export_sync_projection(VaultStore& store, std::vector<VaultSyncHeldBack>* held_back) {
    storage::Connection& db = store.connection();
    ApiVaultSyncProjection out;
    out.account_ref = store.owner_account_ref();
    out.source_device_id = store.device_id();
    {
        constexpr std::string_view failure = "Unable to export Vault metadata: ";
        auto stmt = db.prepare(
            "SELECT entry_id, provider_id, provider_label, friendly_label, credential_kind, priority, is_default,"
            " health_state, capabilities_json, quota_state, sync_policy, status, revision, updated_at"
            " FROM vault_entries WHERE owner_account_ref = ?1 AND device_id = ?2"
            " AND status IN ('active', 'disabled', 'revoked') ORDER BY revision ASC, entry_id ASC");
        if (!stmt) return fail(std::string(failure) + stmt.error());
        if (auto bound = stmt->bind_all(store.owner_account_ref(), store.device_id()); !bound)
            return fail(std::string(failure) + bound.error());
        for (;;) {
            auto step = stmt->step();
            if (!step) return fail(std::string(failure) + step.error());
            if (*step == storage::Step::Done) break;
            auto entry = projection_detail::exported_entry(*stmt, store);
            if (entry) {
                out.entries.push_back(std::move(*entry));
            } else if (held_back != nullptr) {
                held_back->push_back(projection_detail::held_back_row(*stmt, std::move(entry).error()));
            }
        }
    }
    {
        constexpr std::string_view failure = "Unable to export Vault tombstones: ";
        auto stmt = db.prepare(
            "SELECT entry_id, provider_id, revision, deleted_at FROM vault_tombstones"
            " WHERE owner_account_ref = ?1 AND source_device_id = ?2 ORDER BY revision ASC, entry_id ASC");
        if (!stmt) return fail(std::string(failure) + stmt.error());
        if (auto bound = stmt->bind_all(store.owner_account_ref(), store.device_id()); !bound)
            return fail(std::string(failure) + bound.error());
        for (;;) {
            auto step = stmt->step();
            if (!step) return fail("Unable to export Vault tombstone: " + step.error());
            if (*step == storage::Step::Done) break;
            VaultSyncTombstone t{stmt->column_text(0), stmt->column_text(1), stmt->column_int64(2),
                                 stmt->column_text(3)};
            TRY(validate_entry_id(t.entry_id));
            TRY(provider_definition(t.provider_id));
            out.tombstones.push_back(std::move(t));
        }
    }
    out.generated_at = now();
    return out;
}

}  // namespace talix::vault
