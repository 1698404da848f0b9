// The two-phase delete around the keyring call and the clean-up retry that
// finishes whatever a delete or a creation left half done.
#include <limits>
#include <nlohmann/json.hpp>

#include "base/failpoint.h"
#include "storage/sqlite.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace entry_delete_detail {

// Writes the tombstone, keeping the larger revision of an existing one.
Result<void> write_tombstone(storage::Connection& db, std::string_view owner, std::string_view entry_id,
                             std::string_view provider_id, std::string_view device_id, std::int64_t revision,
                             std::string_view time, std::string_view failure) {
    auto done = db.execute(
        "INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, source_device_id, revision, deleted_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner_account_ref, entry_id) DO UPDATE SET"
        " provider_id = excluded.provider_id, source_device_id = excluded.source_device_id,"
        " revision = max(vault_tombstones.revision, excluded.revision), deleted_at = excluded.deleted_at",
        owner, entry_id, provider_id, device_id, revision, time);
    if (!done) return fail(std::string(failure) + done.error());
    return {};
}

Result<void> close_intent(storage::Connection& db, std::string_view owner, std::string_view entry_id,
                          std::string_view time, std::string_view failure) {
    auto done = db.execute(
        "UPDATE vault_cleanup_queue SET state = 'complete', attempts = attempts + 1, last_error_code = NULL,"
        " updated_at = ?3 WHERE owner_account_ref = ?1 AND entry_id = ?2",
        owner, entry_id, time);
    if (!done) return fail(std::string(failure) + done.error());
    return {};
}

Result<void> fail_intent(storage::Connection& db, std::string_view owner, std::string_view entry_id,
                         std::string_view time, std::string_view failure) {
    auto done = db.execute(
        "UPDATE vault_cleanup_queue SET state = 'failed', attempts = attempts + 1,"
        " last_error_code = 'vault_secure_storage_delete_failed', updated_at = ?3"
        " WHERE owner_account_ref = ?1 AND entry_id = ?2",
        owner, entry_id, time);
    if (!done) return fail(std::string(failure) + done.error());
    return {};
}

// The provider setup of the owner that reads its secret from this keyring
// item: its provider's name, or none. A setup without its table (a
// workspace older than provider setup) uses nothing.
Result<std::optional<std::string>> provider_setup_using(storage::Connection& db, std::string_view owner,
                                                        std::string_view secret_service, std::string_view secret_ref) {
    auto table = db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'provider_state'",
                              [](const storage::Statement&) { return true; });
    if (!table) return fail("Unable to read the provider setup: " + table.error());
    if (!*table) return std::optional<std::string>();
    auto provider = db.query_one(
        "SELECT provider FROM provider_state WHERE 'account.' || owner_account_id = ?1 AND credential_ref = ?2"
        " AND (CASE WHEN method = 'oauth' THEN ?3 ELSE ?4 END) = ?5",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, secret_ref,
        PROVIDER_OAUTH_TOKEN_SERVICE, PROVIDER_SECRET_SERVICE, secret_service);
    if (!provider) return fail("Unable to read the provider setup: " + provider.error());
    return std::move(*provider);
}

}  // namespace entry_delete_detail

Result<ApiVaultMutationOutcome> VaultStore::delete_entry(const DeleteApiVaultEntryInput& input) {
    namespace d = entry_delete_detail;
    TRY(validate_request_id(input.request_id));
    TRY(validate_entry_id(input.entry_id));
    json::Value request = {
        {"action", "delete"}, {"entryId", input.entry_id}, {"expectedRevision", input.expected_revision}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(input.request_id, request_hash, "delete"))) return idempotent_outcome(*stored);

    const VaultEntryRecord record = TRY(entry_record(input.entry_id));
    if (record.entry.status != "active" || record.entry.revision != input.expected_revision)
        return fail("vault_entry_revision_or_status_changed");
    // A key claimed from the provider setup is still the setup's own: deleting
    // it would leave the assistant shown as verified with no key behind it.
    if (auto user = TRY(d::provider_setup_using(*m_db, m_owner, record.secret_service, record.secret_ref)))
        return fail(std::string(ENTRY_IN_USE_BY_PROVIDER_SETUP) + *user +
                    " uses this key. Choose another key or disconnect the provider in Providers first, then delete "
                    "it here.");
    const std::string t1 = now();
    if (record.entry.revision == std::numeric_limits<std::int64_t>::max()) return fail("vault_entry_revision_exhausted");
    const std::int64_t new_revision = record.entry.revision + 1;

    {
        auto tx = storage::Transaction::begin(*m_db);
        if (!tx) return fail("Unable to begin Vault deletion: " + tx.error());
        if (auto done = m_db->execute(
                "UPDATE vault_entries SET status = 'cleanup_pending', health_state = 'revoked', is_default = 0,"
                " revision = ?4, deleted_at = ?5, updated_at = ?5"
                " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND revision = ?3 AND status = 'active'",
                m_owner, input.entry_id, input.expected_revision, new_revision, t1);
            !done)
            return fail("Unable to stage Vault deletion: " + done.error());
        if (m_db->changes() != 1) return fail("vault_entry_revision_or_status_changed");
        if (auto done = m_db->execute(
                "INSERT INTO vault_cleanup_queue (owner_account_ref, entry_id, secret_service, secret_ref, state,"
                " attempts, last_error_code, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, NULL, ?5, ?5)"
                " ON CONFLICT (owner_account_ref, entry_id) DO UPDATE SET secret_service = excluded.secret_service,"
                " secret_ref = excluded.secret_ref, state = 'pending', last_error_code = NULL,"
                " updated_at = excluded.updated_at",
                m_owner, input.entry_id, record.secret_service, record.secret_ref, t1);
            !done)
            return fail("Unable to stage Vault cleanup: " + done.error());
        if (auto committed = tx->commit(); !committed)
            return fail("Unable to commit Vault deletion intent: " + committed.error());
    }
    TALIX_FAILPOINT("vault.delete.intent_committed");

    const bool deleted = m_secrets->delete_secret(record.secret_service, record.secret_ref).has_value();
    TALIX_FAILPOINT("vault.delete.secret_deleted");
    const std::string t2 = now();
    const std::string receipt_id = new_receipt_id();

    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to record Vault deletion: " + tx.error());
    std::string_view result = "deleted";
    std::string_view detail = "vault_secret_deleted_and_tombstoned";
    if (deleted) {
        if (auto done = m_db->execute(
                "UPDATE vault_entries SET status = 'tombstoned', updated_at = ?3"
                " WHERE owner_account_ref = ?1 AND entry_id = ?2 AND status = 'cleanup_pending'",
                m_owner, input.entry_id, t2);
            !done)
            return fail("Unable to finalize Vault tombstone: " + done.error());
        TRY(d::write_tombstone(*m_db, m_owner, input.entry_id, record.entry.provider_id, m_device_id, new_revision, t2,
                               "Unable to persist Vault tombstone: "));
        TRY(d::close_intent(*m_db, m_owner, input.entry_id, t2, "Unable to close Vault cleanup: "));
    } else {
        TRY(d::fail_intent(*m_db, m_owner, input.entry_id, t2, "Unable to persist Vault cleanup failure: "));
        result = "cleanup_pending";
        detail = "vault_keyring_cleanup_retry_required";
    }
    TRY(insert_receipt(*m_db, m_owner, receipt_id, input.request_id, request_hash, "delete", input.entry_id,
                       record.entry.provider_id, result, detail, t2));
    if (auto committed = tx->commit(); !committed)
        return fail("Unable to commit Vault deletion result: " + committed.error());
    return fresh_outcome(receipt_id);
}

Result<ApiVaultMutationOutcome> VaultStore::retry_cleanup(const RetryApiVaultCleanupInput& input) {
    namespace d = entry_delete_detail;
    TRY(validate_request_id(input.request_id));
    TRY(validate_entry_id(input.entry_id));
    json::Value request = {{"action", "retry-cleanup"}, {"entryId", input.entry_id}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(existing_operation(input.request_id, request_hash, "retry-cleanup")))
        return idempotent_outcome(*stored);

    const VaultEntryRecord record = TRY(entry_record(input.entry_id));
    struct Intent {
        std::string service, locator, state;
    };
    auto intent = m_db->query_one(
        "SELECT secret_service, secret_ref, state FROM vault_cleanup_queue WHERE owner_account_ref = ?1 AND entry_id = ?2",
        [](const storage::Statement& s) { return Intent{s.column_text(0), s.column_text(1), s.column_text(2)}; },
        m_owner, input.entry_id);
    if (!intent) return fail("Unable to read Vault cleanup target: " + intent.error());
    if (!*intent) return fail("vault_cleanup_target_not_found_for_account");
    const Intent& target = **intent;
    if (target.service != record.secret_service || target.locator != record.secret_ref)
        return fail("vault_cleanup_target_binding_invalid");

    bool deleted = false;
    const std::string& status = record.entry.status;
    if (status == "cleanup_pending" && (target.state == "pending" || target.state == "failed"))
        deleted = m_secrets->delete_secret(target.service, target.locator).has_value();
    else if (status == "tombstoned" && target.state == "complete")
        deleted = true;
    else
        return fail("vault_cleanup_target_not_pending");

    const std::string time = now();
    const std::string receipt_id = new_receipt_id();
    auto tx = storage::Transaction::begin(*m_db);
    if (!tx) return fail("Unable to begin Vault cleanup retry: " + tx.error());
    std::string_view result = "deleted";
    std::string_view detail = "vault_keyring_cleanup_completed";
    if (deleted) {
        if (auto done = m_db->execute(
                "UPDATE vault_entries SET status = 'tombstoned', health_state = 'revoked', is_default = 0,"
                " updated_at = ?3 WHERE owner_account_ref = ?1 AND entry_id = ?2 AND status = 'cleanup_pending'",
                m_owner, input.entry_id, time);
            !done)
            return fail("Unable to finalize Vault cleanup retry: " + done.error());
        TRY(d::write_tombstone(*m_db, m_owner, input.entry_id, record.entry.provider_id, m_device_id,
                               record.entry.revision, time, "Unable to persist Vault cleanup tombstone: "));
        TRY(d::close_intent(*m_db, m_owner, input.entry_id, time, "Unable to close Vault cleanup retry: "));
    } else {
        TRY(d::fail_intent(*m_db, m_owner, input.entry_id, time, "Unable to persist Vault cleanup retry failure: "));
        result = "cleanup_pending";
        detail = "vault_keyring_cleanup_retry_required";
    }
    TRY(insert_receipt(*m_db, m_owner, receipt_id, input.request_id, request_hash, "retry-cleanup", input.entry_id,
                       record.entry.provider_id, result, detail, time));
    if (auto committed = tx->commit(); !committed)
        return fail("Unable to commit Vault cleanup retry: " + committed.error());
    return fresh_outcome(receipt_id);
}

}  // namespace talix::vault
