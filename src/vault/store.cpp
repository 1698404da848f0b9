#include "vault/store.h"

#include <nlohmann/json.hpp>

#include "common/account_ref.h"
#include "storage/sqlite.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/schema.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace store_detail {

constexpr std::string_view ENTRY_COLUMNS =
    "entry_id, provider_id, provider_label, friendly_label, credential_kind, secret_service, secret_ref, priority, "
    "is_default, health_state, capabilities_json, quota_state, quota_detail, device_id, device_availability, "
    "sync_policy, secret_sync_state, status, revision, last_verified_at, created_at, updated_at, health_reason";

std::string local_secret_state(const ApiVaultEntry& entry) {
    if (entry.status == "revoked") return "revoked";
    if (entry.status == "cleanup_pending") return "cleanup-pending";
    if (entry.health_state == "verified") return "available";
    return "stored-unverified";
}

// One row selected with ENTRY_COLUMNS, its stored public texts checked again
// (the entry carries the stored texts, not trimmed copies).
Result<VaultEntryRecord> entry_from_row(const storage::Statement& s, bool check_entry_id, bool check_quota_detail) {
    VaultEntryRecord record;
    ApiVaultEntry& e = record.entry;
    e.entry_id = s.column_text(0);
    if (check_entry_id) TRY(validate_entry_id(e.entry_id));
    e.provider_id = s.column_text(1);
    e.provider_label = s.column_text(2);
    TRY(validate_public_label("provider_label", e.provider_label, 80));
    e.friendly_label = s.column_text(3);
    TRY(validate_public_label("friendly_label", e.friendly_label, 120));
    e.capabilities = TRY(parse_capabilities(s.column_view(10)));
    e.quota_detail = s.column_optional_text(12);
    if (check_quota_detail && e.quota_detail) TRY(validate_public_label("quota_detail", *e.quota_detail, 160));
    e.credential_kind = s.column_text(4);
    record.secret_service = s.column_text(5);
    record.secret_ref = s.column_text(6);
    e.priority = s.column_int64(7);
    e.is_default = s.column_int64(8) == 1;
    e.health_state = s.column_text(9);
    e.quota_state = s.column_text(11);
    e.device_id = s.column_text(13);
    e.device_availability = s.column_text(14);
    e.sync_policy = s.column_text(15);
    e.secret_sync_state = s.column_text(16);
    e.status = s.column_text(17);
    e.revision = s.column_int64(18);
    e.last_verified_at = s.column_optional_text(19);
    e.created_at = s.column_text(20);
    e.updated_at = s.column_text(21);
    e.health_reason = s.column_optional_text(22);
    e.source = "local";
    e.local_secret_state = local_secret_state(e);
    return record;
}

// Runs a prepared statement to its end, mapping each row; a failed step is
// `row_failure` and the database's text, a refused row its own error.
template <class T, class Map>
Result<std::vector<T>> collect_rows(storage::Statement& stmt, std::string_view row_failure, Map&& map) {
    std::vector<T> rows;
    for (;;) {
        auto step = stmt.step();
        if (!step) return fail(std::string(row_failure) + step.error());
        if (*step == storage::Step::Done) break;
        rows.push_back(TRY(map(stmt)));
    }
    return rows;
}

}  // namespace store_detail

Result<VaultStore> VaultStore::open(storage::Connection& db, std::string_view owner_account_ref,
                                    VaultSecretStore& secrets) {
    TRY(common::validate_account_ref(owner_account_ref));
    TRY(initialize_schema(db));
    std::string device_id = TRY(ensure_device_identity(db));
    return VaultStore(db, std::string(owner_account_ref), std::move(device_id), secrets);
}

Result<ApiVaultSnapshot> VaultStore::snapshot() {
    ApiVaultSnapshot out;
    out.account_ref = m_owner;
    out.device_id = m_device_id;
    {
        auto stmt = m_db->prepare("SELECT " + std::string(store_detail::ENTRY_COLUMNS) +
                                  " FROM vault_entries WHERE owner_account_ref = ?1 AND status <> 'tombstoned'"
                                  " ORDER BY is_default DESC, priority, provider_id, friendly_label, entry_id");
        if (!stmt) return fail("Unable to read Vault entries: " + stmt.error());
        if (auto bound = stmt->bind(1, m_owner); !bound) return fail("Unable to read Vault entries: " + bound.error());
        auto rows = TRY(store_detail::collect_rows<VaultEntryRecord>(
            *stmt, "Unable to read Vault entry: ",
            [](const storage::Statement& s) { return store_detail::entry_from_row(s, true, true); }));
        for (auto& row : rows) {
            // An item gone from the keyring (deleted by another program, or
            // before keys held by two owners were kept) is not "Stored";
            // when the keyring cannot say, the recorded state stands.
            if (row.entry.status == "active" && row.entry.device_availability == "local") {
                auto there = m_secrets->present(row.secret_service, row.secret_ref);
                if (there && !*there) row.entry.local_secret_state = "missing";
            }
            out.local_entries.push_back(std::move(row.entry));
        }
    }
    out.remote_metadata = TRY(load_remote_metadata());
    out.receipts = TRY(load_receipts());
    out.legacy_candidates = TRY(load_legacy_candidates());
    auto count = m_db->query_one(
        "SELECT COUNT(*) FROM vault_cleanup_queue WHERE owner_account_ref = ?1 AND state <> 'complete'",
        [](const storage::Statement& s) { return s.column_int64(0); }, m_owner);
    if (!count) return fail("Unable to read Vault cleanup state: " + count.error());
    out.cleanup_pending_count = count->value_or(0);
    out.updated_at = now();
    return out;
}

Result<VaultEntryRecord> VaultStore::entry_record(std::string_view entry_id) {
    TRY(validate_entry_id(entry_id));
    auto stmt = m_db->prepare("SELECT " + std::string(store_detail::ENTRY_COLUMNS) +
                              " FROM vault_entries WHERE owner_account_ref = ?1 AND entry_id = ?2");
    if (!stmt) return fail("Unable to read Vault entry: " + stmt.error());
    if (auto bound = stmt->bind_all(m_owner, entry_id); !bound) return fail("Unable to read Vault entry: " + bound.error());
    auto step = stmt->step();
    if (!step) return fail("Unable to read Vault entry: " + step.error());
    if (*step == storage::Step::Done) return fail("vault_entry_not_found_for_account");
    return store_detail::entry_from_row(*stmt, false, false);
}

Result<std::vector<ApiVaultReceipt>> VaultStore::load_receipts() {
    auto stmt = m_db->prepare(
        "SELECT receipt_id, request_id, action, entry_id, provider_id, result, detail_code, occurred_at"
        " FROM vault_operation_receipts WHERE owner_account_ref = ?1"
        " ORDER BY occurred_at DESC, receipt_id DESC LIMIT ?2");
    if (!stmt) return fail("Unable to read Vault receipts: " + stmt.error());
    if (auto bound = stmt->bind_all(m_owner, std::int64_t{100}); !bound)
        return fail("Unable to read Vault receipts: " + bound.error());
    return store_detail::collect_rows<ApiVaultReceipt>(
        *stmt, "Unable to read Vault receipt: ", [](const storage::Statement& s) -> Result<ApiVaultReceipt> {
            return ApiVaultReceipt{s.column_text(0),          s.column_text(1),          s.column_text(2),
                                   s.column_optional_text(3), s.column_optional_text(4), s.column_text(5),
                                   s.column_text(6),          s.column_text(7)};
        });
}

Result<std::vector<ApiVaultLegacyCandidate>> VaultStore::load_legacy_candidates() {
    auto stmt = m_db->prepare(
        "SELECT quarantine_id, provider_id, provider_label, credential_kind, legacy_owner_account_ref, status,"
        " updated_at, secret_service, secret_ref FROM vault_legacy_quarantine"
        " WHERE status = 'pending_claim' AND (legacy_owner_account_ref IS NULL OR legacy_owner_account_ref = ?1)"
        " ORDER BY legacy_owner_account_ref IS NULL, provider_id, quarantine_id");
    if (!stmt) return fail("Unable to read legacy Vault candidates: " + stmt.error());
    if (auto bound = stmt->bind(1, m_owner); !bound) return fail("Unable to read legacy Vault candidates: " + bound.error());
    const std::string owner = m_owner;
    VaultSecretStore* const secrets = m_secrets;
    auto rows = TRY(store_detail::collect_rows<std::optional<ApiVaultLegacyCandidate>>(
        *stmt, "Unable to read legacy Vault candidate: ",
        [&owner, secrets](const storage::Statement& s) -> Result<std::optional<ApiVaultLegacyCandidate>> {
            // A pointer whose keyring item is gone (a setup's key replaced or
            // disconnected since it was staged) has nothing left to claim, so
            // it is not offered; when the keyring cannot say, it is.
            auto there = secrets->present(s.column_text(7), s.column_text(8));
            if (there && !*there) return std::optional<ApiVaultLegacyCandidate>();
            ApiVaultLegacyCandidate c;
            c.quarantine_id = s.column_text(0);
            TRY(validate_quarantine_id(c.quarantine_id));
            c.provider_id = s.column_text(1);
            c.provider_label = s.column_text(2);
            TRY(validate_public_label("provider_label", c.provider_label, 80));
            c.credential_kind = s.column_text(3);
            const auto legacy_owner = s.column_optional_text(4);
            c.ownership = legacy_owner && *legacy_owner == owner ? "this-account-unclaimed"
                                                                 : "unowned-needs-confirmation";
            c.status = s.column_text(5);
            c.updated_at = s.column_text(6);
            return std::optional<ApiVaultLegacyCandidate>(std::move(c));
        }));
    std::vector<ApiVaultLegacyCandidate> out;
    for (auto& row : rows)
        if (row) out.push_back(std::move(*row));
    return out;
}

Result<std::vector<ApiVaultEntry>> VaultStore::load_remote_metadata() {
    auto stmt = m_db->prepare(
        "SELECT source_device_id, entry_id, provider_id, provider_label, friendly_label, credential_kind, priority,"
        " is_default, health_state, capabilities_json, quota_state, device_availability, sync_policy, status,"
        " revision, updated_at FROM vault_remote_metadata_projection"
        " WHERE owner_account_ref = ?1 AND status <> 'tombstoned'"
        " ORDER BY source_device_id, is_default DESC, priority, provider_id, entry_id");
    if (!stmt) return fail("Unable to read remote Vault metadata: " + stmt.error());
    if (auto bound = stmt->bind(1, m_owner); !bound) return fail("Unable to read remote Vault metadata: " + bound.error());
    return store_detail::collect_rows<ApiVaultEntry>(
        *stmt, "Unable to read remote Vault metadata: ", [](const storage::Statement& s) -> Result<ApiVaultEntry> {
            ApiVaultEntry e;
            e.device_id = s.column_text(0);
            TRY(validate_device_id(e.device_id));
            e.entry_id = s.column_text(1);
            // Other devices make their own ids: the looser rule they were admitted under.
            TRY(validate_sync_entry_id(e.entry_id));
            e.provider_id = s.column_text(2);
            e.provider_label = s.column_text(3);
            TRY(validate_public_label("provider_label", e.provider_label, 80));
            e.friendly_label = s.column_text(4);
            // Another device's labels are admitted up to 160 bytes when its
            // projection is received; the local limit of 120 would refuse them here.
            TRY(validate_public_label("friendly_label", e.friendly_label, 160));
            e.capabilities = TRY(parse_capabilities(s.column_view(9)));
            e.credential_kind = s.column_text(5);
            e.priority = s.column_int64(6);
            e.is_default = s.column_int64(7) == 1;
            e.health_state = s.column_text(8);
            e.quota_state = s.column_text(10);
            e.device_availability = s.column_text(11);
            e.sync_policy = s.column_text(12);
            e.secret_sync_state = "unavailable";
            e.status = s.column_text(13);
            e.revision = s.column_int64(14);
            e.created_at = s.column_text(15);
            e.updated_at = s.column_text(15);
            e.source = "remote-metadata";
            e.local_secret_state = "metadata-only";
            return e;
        });
}

Result<std::optional<StoredOperation>> VaultStore::existing_operation(std::string_view request_id,
                                                                      std::string_view request_hash,
                                                                      std::string_view action) {
    TRY(validate_request_id(request_id));
    auto row = m_db->query_one(
        "SELECT receipt_id, request_hash, action FROM vault_operation_receipts"
        " WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& s) { return StoredOperation{s.column_text(0), s.column_text(1), s.column_text(2)}; },
        m_owner, request_id);
    if (!row) return fail("Unable to inspect Vault operation: " + row.error());
    if (!*row) return std::optional<StoredOperation>();
    if ((*row)->request_hash != request_hash || (*row)->action != action)
        return fail("vault_request_id_reused_with_different_metadata");
    return std::move(*row);
}

Result<void> VaultStore::insert_receipt(storage::Connection& db, std::string_view owner, std::string_view receipt_id,
                                        std::string_view request_id, std::string_view request_hash,
                                        std::string_view action, const std::optional<std::string>& entry_id,
                                        const std::optional<std::string>& provider_id, std::string_view result,
                                        std::string_view detail_code, std::string_view occurred_at) {
    auto inserted = db.execute(
        "INSERT INTO vault_operation_receipts (owner_account_ref, receipt_id, request_id, request_hash, action,"
        " entry_id, provider_id, result, detail_code, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        owner, receipt_id, request_id, request_hash, action, entry_id, provider_id, result, detail_code, occurred_at);
    if (!inserted) return fail("Unable to store Vault receipt: " + inserted.error());
    return {};
}

Result<ApiVaultMutationOutcome> VaultStore::idempotent_outcome(const StoredOperation& stored) {
    return ApiVaultMutationOutcome{TRY(snapshot()), stored.receipt_id, true};
}

Result<ApiVaultMutationOutcome> VaultStore::fresh_outcome(std::string receipt_id) {
    return ApiVaultMutationOutcome{TRY(snapshot()), std::move(receipt_id), false};
}

Result<bool> VaultStore::has_active_entry() {
    auto row = m_db->query_one(
        "SELECT 1 FROM vault_entries WHERE owner_account_ref = ?1 AND status = 'active' LIMIT 1",
        [](const storage::Statement&) { return true; }, m_owner);
    if (!row) return fail("Unable to inspect Vault defaults: " + row.error());
    return row->has_value();
}

Result<RevealedApiVaultSecret> VaultStore::reveal_entry(std::string_view entry_id) {
    TRY(validate_entry_id(entry_id));
    VaultEntryRecord record = TRY(entry_record(entry_id));
    if (record.entry.status != "active" || record.entry.device_availability != "local")
        return fail("vault_entry_not_revealable");
    auto secret = m_secrets->load(record.secret_service, record.secret_ref);
    if (!secret) {
        // A locked keyring still holds the key: say so, not that it is gone.
        if (secret.error() == SECURE_STORAGE_LOCKED) return fail(std::string(SECURE_STORAGE_LOCKED));
        return fail(std::string(SECURE_STORAGE_READ_FAILED));
    }
    return RevealedApiVaultSecret{record.entry.entry_id, record.entry.provider_id, std::move(*secret)};
}

}  // namespace talix::vault
