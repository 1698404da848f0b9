// Claiming a staged provider-setup credential pointer as a vault entry bound
// to the very same keyring item, after the user's confirmation.
#include <nlohmann/json.hpp>

#include "storage/sqlite.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault {

Result<ApiVaultMutationOutcome> VaultStore::claim_legacy(const ClaimApiVaultLegacyInput& input) {
    TRY(validate_request_id(input.request_id));
    TRY(validate_quarantine_id(input.quarantine_id));
    if (!input.user_confirmed) return fail("vault_legacy_claim_requires_user_confirmation");
    TRY(validate_priority(input.priority));
    TRY(validate_sync_policy(input.sync_policy));
    if (input.sync_policy == "mobile-only") return fail("vault_mobile_only_policy_cannot_claim_desktop_secret");
    const std::string label = TRY(validate_public_label("friendly_label", input.friendly_label, 120));

    json::Value request = {{"action", "claim-legacy"},   {"quarantineId", input.quarantine_id},
                           {"userConfirmed", true},      {"friendlyLabel", label},
                           {"priority", input.priority}, {"isDefault", input.is_default},
                           {"syncPolicy", input.sync_policy}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(input.request_id, request_hash, "claim-legacy")))
        return idempotent_outcome(*stored);

    struct Pointer {
        std::string provider_id, provider_label, credential_kind, secret_service, secret_ref;
        std::optional<std::string> legacy_owner;
        std::string status;
    };
    auto row = m_db->query_one(
        "SELECT provider_id, provider_label, credential_kind, secret_service, secret_ref, legacy_owner_account_ref,"
        " status FROM vault_legacy_quarantine WHERE quarantine_id = ?1",
        [](const storage::Statement& s) {
            return Pointer{s.column_text(0), s.column_text(1), s.column_text(2),          s.column_text(3),
                           s.column_text(4), s.column_optional_text(5), s.column_text(6)};
        },
        input.quarantine_id);
    if (!row) return fail("Unable to read legacy Vault claim: " + row.error());
    if (!*row) return fail("vault_legacy_claim_not_found");
    const Pointer& pointer = **row;
    if (pointer.status != "pending_claim") return fail("vault_legacy_claim_not_pending");
    if (pointer.legacy_owner && *pointer.legacy_owner != m_owner) return fail("vault_legacy_claim_owned_by_another_account");
    TRY(validate_public_label("provider_label", pointer.provider_label, 80));
    auto definition = provider_definition(pointer.provider_id);
    if (!definition) definition = TRY(provider_definition(pointer.provider_label));

    // Proves the item is there; the secret is dropped (and wiped) at once.
    { TRY(m_secrets->load(pointer.secret_service, pointer.secret_ref)); }

    const std::string entry_id = new_entry_id();
    const std::string time = now();
    const std::string receipt_id = new_receipt_id();
    const bool becomes_default = !TRY(has_active_entry()) || input.is_default;

    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to begin legacy Vault claim: " + tx.error());
    if (becomes_default) TRY(unset_default(*m_db, m_owner, entry_id, time));
    json::Value capabilities = json::Value::array();
    for (const std::string& capability : definition->capabilities) capabilities.push_back(capability);
    auto capabilities_text = json::write_compact(capabilities);
    if (!capabilities_text) return fail("vault_capabilities_serialization_failed");
    if (auto done = m_db->execute(
            "INSERT INTO vault_entries (owner_account_ref, entry_id, provider_id, provider_label, friendly_label,"
            " credential_kind, secret_service, secret_ref, priority, is_default, health_state, capabilities_json,"
            " quota_state, quota_detail, device_id, device_availability, sync_policy, secret_sync_state, status,"
            " revision, last_verified_at, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
            " ?9, ?10, 'unverified', ?11, 'unknown', NULL, ?12, 'local', ?13, ?14, 'active', 1, NULL, ?15, ?15, NULL)",
            m_owner, entry_id, definition->id, definition->label, label, pointer.credential_kind,
            pointer.secret_service, pointer.secret_ref, input.priority, becomes_default ? 1 : 0, *capabilities_text,
            m_device_id, input.sync_policy, secret_sync_state(input.sync_policy), time);
        !done)
        return fail("Unable to claim legacy Vault metadata: " + done.error());
    if (auto done = m_db->execute(
            "UPDATE vault_legacy_quarantine SET status = 'claimed', claimed_account_ref = ?2, updated_at = ?3"
            " WHERE quarantine_id = ?1 AND status = 'pending_claim'",
            input.quarantine_id, m_owner, time);
        !done)
        return fail("Unable to finalize legacy Vault claim: " + done.error());
    if (m_db->changes() != 1) return fail("vault_legacy_claim_changed");
    TRY(insert_receipt(*m_db, m_owner, receipt_id, input.request_id, request_hash, "claim-legacy", entry_id,
                       definition->id, "claimed", "vault_legacy_secret_claimed_by_authenticated_user", time));
    if (auto committed = tx->commit(); !committed)
        return fail("Unable to commit legacy Vault claim: " + committed.error());
    return fresh_outcome(receipt_id);
}

}  // namespace talix::vault
