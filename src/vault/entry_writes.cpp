// Entry creation (staged, keyring write, finished), update, default
// selection and the repair of stale provider names.
#include <nlohmann/json.hpp>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "storage/sqlite.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

#include <tuple>

namespace talix::vault {
namespace entry_writes_detail {

Result<std::string> capabilities_text(const std::vector<std::string>& capabilities) {
    json::Value array = json::Value::array();
    for (const std::string& capability : capabilities) array.push_back(capability);
    auto text = json::write_compact(array);
    if (!text) return fail("vault_capabilities_serialization_failed");
    return std::move(*text);
}

// Marks the creation's intent failed and rewrites its receipt after a
// refused keyring write.
Result<void> record_create_failure(storage::Connection& db, std::string_view owner, std::string_view entry_id,
                                   std::string_view receipt_id) {
    const std::string at = now();
    auto tx = storage::Transaction::begin(db);
    if (!tx) return fail("Unable to begin Vault create failure recording: " + tx.error());
    if (auto done = db.execute(
            "UPDATE vault_cleanup_queue SET state = 'failed', attempts = attempts + 1,"
            " last_error_code = 'vault_secure_storage_write_failed', updated_at = ?3"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2",
            owner, entry_id, at);
        !done)
        return fail("Unable to persist Vault create cleanup failure: " + done.error());
    if (auto done = db.execute(
            "UPDATE vault_operation_receipts SET result = 'cleanup_pending',"
            " detail_code = 'vault_secure_storage_write_failed', occurred_at = ?3"
            " WHERE owner_account_ref = ?1 AND receipt_id = ?2 AND action = 'create'",
            owner, receipt_id, at);
        !done)
        return fail("Unable to persist Vault create failure receipt: " + done.error());
    if (auto committed = tx->commit(); !committed) return fail("Unable to commit Vault create failure: " + committed.error());
    return {};
}

struct StagedCreate {
    std::string owner;
    std::string entry_id;
    std::string receipt_id;
    std::string request_id;
    std::string request_hash;
    std::string time;
    bool becomes_default = false;
};

Result<void> finish_create(storage::Connection& db, const StagedCreate& staged) {
    auto tx = storage::Transaction::begin(db);
    if (!tx) return fail("Unable to begin Vault create commit: " + tx.error());
    if (staged.becomes_default) TRY(VaultStore::unset_default(db, staged.owner, staged.entry_id, staged.time));
    if (auto done = db.execute(
            "UPDATE vault_entries SET status = 'active', is_default = ?3, updated_at = ?4"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND status = 'cleanup_pending' AND revision = 1",
            staged.owner, staged.entry_id, staged.becomes_default ? 1 : 0, staged.time);
        !done)
        return fail("Unable to activate Vault entry: " + done.error());
    if (db.changes() != 1) return fail("vault_create_staging_changed");
    if (auto done = db.execute(
            "UPDATE vault_cleanup_queue SET state = 'complete', last_error_code = NULL, updated_at = ?3"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2",
            staged.owner, staged.entry_id, staged.time);
        !done)
        return fail("Unable to close Vault cleanup intent: " + done.error());
    if (auto done = db.execute(
            "UPDATE vault_operation_receipts SET result = 'stored', detail_code = 'vault_secret_stored_in_os_keyring',"
            " occurred_at = ?6 WHERE owner_account_ref = ?1 AND receipt_id = ?2 AND request_id = ?3"
            " AND request_hash = ?4 AND action = ?5 AND result = 'cleanup_pending'",
            staged.owner, staged.receipt_id, staged.request_id, staged.request_hash, "create", staged.time);
        !done)
        return fail("Unable to finalize Vault create receipt: " + done.error());
    if (db.changes() != 1) return fail("vault_create_receipt_changed");
    if (auto committed = tx->commit(); !committed) return fail("Unable to commit Vault entry: " + committed.error());
    return {};
}

}  // namespace entry_writes_detail

Result<void> VaultStore::unset_default(storage::Connection& db, std::string_view owner, std::string_view keep_entry_id,
                                       std::string_view time) {
    auto done = db.execute(
        "UPDATE vault_entries SET is_default = 0, revision = revision + 1, updated_at = ?3"
        " WHERE owner_account_ref = ?1 AND is_default = 1 AND entry_id <> ?2",
        owner, keep_entry_id, time);
    if (!done) return fail("Unable to update Vault default selection: " + done.error());
    return {};
}

Result<ApiVaultMutationOutcome> VaultStore::create_entry(CreateApiVaultEntryInput input) {
    TRY(validate_request_id(input.request_id));
    const std::string label = TRY(validate_public_label("friendly_label", input.friendly_label, 120));
    TRY(validate_priority(input.priority));
    TRY(validate_sync_policy(input.sync_policy));
    if (input.sync_policy == "mobile-only") return fail("vault_mobile_only_policy_cannot_store_desktop_secret");
    std::optional<VaultProviderDefinition> chosen;
    if (input.provider) chosen = TRY(provider_definition(*input.provider));

    json::Value request = {{"action", "create"},
                           {"requestedProvider", chosen ? json::Value(chosen->id) : json::Value(nullptr)},
                           {"friendlyLabel", label},
                           {"priority", input.priority},
                           {"isDefault", input.is_default},
                           {"syncPolicy", input.sync_policy}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(input.request_id, request_hash, "create"))) return idempotent_outcome(*stored);

    const std::string_view secret = unicode::trim_whitespace(input.secret.reveal());
    if (secret.empty() || secret.size() > 32768) return fail("vault_secret_invalid");
    const VaultProviderDefinition definition = chosen ? *chosen : TRY(detect_provider(secret));
    const std::string capabilities = TRY(entry_writes_detail::capabilities_text(definition.capabilities));

    entry_writes_detail::StagedCreate staged{m_owner, new_entry_id(), new_receipt_id(), input.request_id,
                                             request_hash, now(), false};
    const std::string locator = new_secret_ref();
    staged.becomes_default = input.is_default || !TRY(has_active_entry());

    {
        auto tx = storage::Transaction::begin(*m_db);
        if (!tx) return fail("Unable to begin Vault create staging: " + tx.error());
        if (auto done = m_db->execute(
                "INSERT INTO vault_entries (owner_account_ref, entry_id, provider_id, provider_label, friendly_label,"
                " credential_kind, secret_service, secret_ref, priority, is_default, health_state, capabilities_json,"
                " quota_state, quota_detail, device_id, device_availability, sync_policy, secret_sync_state, status,"
                " revision, last_verified_at, created_at, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5,"
                " 'api_key', ?6, ?7, ?8, 0, 'unverified', ?9, 'unknown', NULL, ?10, 'local', ?11, ?12,"
                " 'cleanup_pending', 1, NULL, ?13, ?13, NULL)",
                m_owner, staged.entry_id, definition.id, definition.label, label, PROVIDER_SECRET_SERVICE, locator,
                input.priority, capabilities, m_device_id, input.sync_policy, secret_sync_state(input.sync_policy),
                staged.time);
            !done)
            return fail("Unable to stage Vault entry: " + done.error());
        if (auto done = m_db->execute(
                "INSERT INTO vault_cleanup_queue (owner_account_ref, entry_id, secret_service, secret_ref, state,"
                " attempts, last_error_code, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, NULL, ?5, ?5)",
                m_owner, staged.entry_id, PROVIDER_SECRET_SERVICE, locator, staged.time);
            !done)
            return fail("Unable to stage Vault cleanup intent: " + done.error());
        TRY(insert_receipt(*m_db, m_owner, staged.receipt_id, input.request_id, request_hash, "create",
                           staged.entry_id, definition.id, "cleanup_pending", "vault_create_staged_cleanup_intent",
                           staged.time));
        if (auto committed = tx->commit(); !committed)
            return fail("Unable to commit Vault create staging: " + committed.error());
    }
    TALIX_FAILPOINT("vault.create.staged");

    if (auto stored = m_secrets->store(PROVIDER_SECRET_SERVICE, locator, secret); !stored) {
        if (auto recorded = entry_writes_detail::record_create_failure(*m_db, m_owner, staged.entry_id,
                                                                       staged.receipt_id);
            !recorded)
            return fail(stored.error() + "; " + recorded.error());
        return fail(stored.error());
    }
    input.secret.clear();
    TALIX_FAILPOINT("vault.create.secret_stored");

    if (auto finished = entry_writes_detail::finish_create(*m_db, staged); !finished) {
        (void)m_secrets->delete_secret(PROVIDER_SECRET_SERVICE, locator);
        return fail(finished.error());
    }
    return fresh_outcome(staged.receipt_id);
}

Result<ApiVaultMutationOutcome> VaultStore::update_entry(const UpdateApiVaultEntryInput& input) {
    TRY(validate_request_id(input.request_id));
    TRY(validate_entry_id(input.entry_id));
    TRY(validate_priority(input.priority));
    TRY(validate_sync_policy(input.sync_policy));
    if (input.sync_policy == "mobile-only") return fail("vault_mobile_only_policy_cannot_own_desktop_secret");
    const std::string label = TRY(validate_public_label("friendly_label", input.friendly_label, 120));

    json::Value request = {{"action", "update"},
                           {"entryId", input.entry_id},
                           {"expectedRevision", input.expected_revision},
                           {"friendlyLabel", label},
                           {"priority", input.priority},
                           {"isDefault", input.is_default},
                           {"syncPolicy", input.sync_policy}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(input.request_id, request_hash, "update"))) return idempotent_outcome(*stored);

    const VaultEntryRecord record = TRY(entry_record(input.entry_id));
    if (record.entry.status != "active" || record.entry.revision != input.expected_revision)
        return fail("vault_entry_revision_or_status_changed");

    const std::string time = now();
    const std::string receipt_id = new_receipt_id();
    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to begin Vault update: " + tx.error());
    if (input.is_default) TRY(unset_default(*m_db, m_owner, input.entry_id, time));
    if (auto done = m_db->execute(
            "UPDATE vault_entries SET friendly_label = ?4, priority = ?5, is_default = ?6, sync_policy = ?7,"
            " secret_sync_state = ?8, revision = revision + 1, updated_at = ?9"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
            m_owner, input.entry_id, input.expected_revision, label, input.priority, input.is_default ? 1 : 0,
            input.sync_policy, secret_sync_state(input.sync_policy), time);
        !done)
        return fail("Unable to update Vault entry: " + done.error());
    if (m_db->changes() != 1) return fail("vault_entry_revision_or_status_changed");
    TRY(insert_receipt(*m_db, m_owner, receipt_id, input.request_id, request_hash, "update", input.entry_id,
                       record.entry.provider_id, "updated", "vault_metadata_updated", time));
    if (auto committed = tx->commit(); !committed) return fail("Unable to commit Vault update: " + committed.error());
    return fresh_outcome(receipt_id);
}

Result<ApiVaultMutationOutcome> VaultStore::repair_provider_metadata(std::string_view request_id,
                                                                     std::string_view entry_id,
                                                                     std::int64_t expected_revision) {
    TRY(validate_request_id(request_id));
    TRY(validate_entry_id(entry_id));
    json::Value request = {
        {"action", "repair-provider"}, {"entryId", entry_id}, {"expectedRevision", expected_revision}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(request_id, request_hash, "update"))) return idempotent_outcome(*stored);

    const auto row = m_db->query_one(
        "SELECT provider_id, provider_label, revision, status FROM vault_entries WHERE owner_account_ref = ?1 AND "
        "entry_id = ?2",
        [](const storage::Statement& r) {
            return std::tuple{r.column_text(0), r.column_text(1), r.column_int64(2), r.column_text(3)};
        },
        m_owner, entry_id);
    if (!row) return fail("Unable to read Vault entry: " + row.error());
    if (!*row) return fail("vault_entry_not_found");
    const auto& [provider_id, provider_label, revision, status] = **row;
    if (status == "cleanup_pending" || status == "tombstoned" || revision != expected_revision)
        return fail("vault_entry_revision_or_status_changed");
    auto definition = provider_definition(provider_id);
    if (!definition) definition = provider_definition(provider_label);
    if (!definition) return fail(std::move(definition).error());

    const std::string time = now();
    const std::string receipt_id = new_receipt_id();
    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to begin Vault update: " + tx.error());
    if (auto done = m_db->execute(
            "UPDATE vault_entries SET provider_id = ?4, provider_label = ?5, revision = revision + 1, updated_at = ?6"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3",
            m_owner, entry_id, expected_revision, definition->id, definition->label, time);
        !done)
        return fail("Unable to update Vault entry: " + done.error());
    if (m_db->changes() != 1) return fail("vault_entry_revision_or_status_changed");
    TRY(insert_receipt(*m_db, m_owner, receipt_id, request_id, request_hash, "update", std::string(entry_id),
                       std::string(definition->id), "updated", "vault_provider_metadata_repaired", time));
    if (auto committed = tx->commit(); !committed) return fail("Unable to commit Vault update: " + committed.error());
    return fresh_outcome(receipt_id);
}

Result<ApiVaultMutationOutcome> VaultStore::select_entry(std::string_view request_id, std::string_view entry_id,
                                                         std::int64_t expected_revision) {
    TRY(validate_request_id(request_id));
    TRY(validate_entry_id(entry_id));
    json::Value request = {{"action", "select"}, {"entryId", entry_id}, {"expectedRevision", expected_revision}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(request_id, request_hash, "select"))) return idempotent_outcome(*stored);

    const VaultEntryRecord record = TRY(entry_record(entry_id));
    if (record.entry.status != "active" || record.entry.revision != expected_revision)
        return fail("vault_entry_revision_or_status_changed");
    const std::string time = now();
    const std::string receipt_id = new_receipt_id();
    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to begin Vault selection: " + tx.error());
    TRY(unset_default(*m_db, m_owner, entry_id, time));
    if (auto done = m_db->execute(
            "UPDATE vault_entries SET is_default = 1, revision = revision + 1, updated_at = ?4"
            " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
            m_owner, entry_id, expected_revision, time);
        !done)
        return fail("Unable to select Vault entry: " + done.error());
    if (m_db->changes() != 1) return fail("vault_entry_revision_or_status_changed");
    TRY(insert_receipt(*m_db, m_owner, receipt_id, request_id, request_hash, "select", std::string(entry_id),
                       record.entry.provider_id, "selected", "vault_default_selected", time));
    if (auto committed = tx->commit(); !committed) return fail("Unable to commit Vault selection: " + committed.error());
    return fresh_outcome(receipt_id);
}

}  // namespace talix::vault
