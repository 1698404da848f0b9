#include "ondova/at_rest/account_binding.h"

#include "accounts/account_authority.h"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/failpoint.h"
#include "ondova/at_rest/backfill.h"
#include "ondova/at_rest/internal.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/operation_keys.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

namespace {

using namespace at_rest_detail;
using storage::Statement;

// The sealed columns of the account-scoped tables, in the order they are
// verified.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> ACCOUNT_BOUND_COLUMNS = {{
    {"ondova_continuity_ledger", "payload_json"},
    {"ondova_continuity_ledger", "envelope_json"},
    {"ondova_continuity_entities", "payload_json"},
    {"ondova_continuity_idempotency", "receipt_json"},
    {"ondova_continuity_receipts", "receipt_json"},
    {"ondova_continuity_conflicts", "detail_json"},
    {"ondova_continuity_blob_manifests", "encryption_json"},
    {"ondova_continuity_blob_manifests", "manifest_json"},
    {"ondova_continuity_contacts_agents", "protected_json"},
    {"ondova_continuity_conversations", "protected_json"},
    {"ondova_continuity_conversation_participants", "protected_json"},
    {"ondova_continuity_messages", "protected_json"},
    {"ondova_continuity_rich_message_blocks", "protected_json"},
    {"ondova_continuity_tool_cards", "protected_json"},
    {"ondova_continuity_active_thinking_cards", "protected_json"},
    {"ondova_continuity_attachments", "protected_json"},
    {"ondova_continuity_receipt_projection", "protected_json"},
}};

Error authentication_error() { return fail(std::string(AUTHENTICATION_FAILED)); }

}  // namespace

Result<std::uint64_t> at_rest_detail::count_sealed_values(storage::Connection& db, const at_rest_detail::RowScope& scope) {
    std::uint64_t total = 0;
    for (const auto& [table, column] : ACCOUNT_BOUND_COLUMNS) {
        // Table and column come only from the fixed list above.
        auto rows = db.query_one(fmt::format("SELECT COUNT(*) FROM {}{}", table, scoped(table, scope)),
                                 [](const Statement& row) { return row.column_int64(0); });
        if (!rows) return storage_error();
        total += static_cast<std::uint64_t>(rows->value_or(0));
    }
    return total;
}

namespace {

// The binding recorded in an envelope, with the given account.
ContinuityFieldBinding envelope_binding(const ProtectedEnvelope& envelope, std::optional<std::string> account) {
    ContinuityFieldBinding binding;
    binding.revision = envelope.revision;
    binding.scope = envelope.scope;
    binding.entity_id = envelope.record_id;
    binding.entity_type = envelope.domain;
    binding.field = envelope.field;
    binding.account_ref = std::move(account);
    binding.source_device_id = envelope.device_id;
    return binding;
}

}  // namespace

bool is_canonical_account_ref(std::string_view reference) {
    return accounts::ref::validate_account_ref(reference).has_value();
}

Result<bool> account_binding_migration_recorded(storage::Connection& db) {
    auto value = db.query_one("SELECT EXISTS (SELECT 1 FROM ondova_schema_migrations WHERE version = 9)",
                              [](const Statement& row) { return row.column_int64(0); });
    if (!value || !value->has_value()) return storage_error();
    return **value == 1;
}

Result<ContinuityCryptoVerification> verify_account_bound_continuity_crypto_storage_with_store(
    storage::Connection& db, ContinuityKeyStore& store) {
    return verify_account_bound_continuity_crypto_storage_in(db, store, std::nullopt);
}

Result<ContinuityCryptoVerification> verify_account_bound_continuity_crypto_storage_in(
    storage::Connection& db, ContinuityKeyStore& backing, std::optional<std::int64_t> changed_through) {
    // One pass reads each data key from the keyring once.
    OperationKeyCache store(backing);
    const auto key_id = TRY(active_key_id(db));
    if (!key_id) return key_missing_error();
    {
        SecretBuffer key = TRY(load_key(db, store, *key_id));
        key.clear();
    }
    ContinuityCryptoVerification record;
    record.active_key_id = *key_id;
    record.checked_at = now_rfc3339();

    for (const auto& [table, column] : ACCOUNT_BOUND_COLUMNS) {
        using Row = std::pair<std::string, std::optional<std::string>>;
        auto statement = db.prepare(
            fmt::format("SELECT owner_account_ref, {} FROM {}{}", column, table, scoped(table, changed_through)));
        if (!statement) return storage_error();
        auto rows = statement->query_all([](const Statement& row) -> Result<Row> {
            if (row.is_null(0)) return storage_error();
            return Row{row.column_text(0), row.column_optional_text(1)};
        });
        if (!rows) return storage_error();
        const bool null_means_none =
            table == "ondova_continuity_blob_manifests" && column == "encryption_json";
        for (const auto& [owner, value] : *rows) {
            note_continuity_value_checked();
            if (!is_canonical_account_ref(owner)) return verification_error();
            if (!value) {
                if (!null_means_none) ++record.plaintext_field_count;
                continue;
            }
            if (value->size() < FIELD_V3_PREFIX.size() || !value->starts_with(FIELD_V3_PREFIX)) {
                ++record.plaintext_field_count;
                continue;
            }
            const ProtectedEnvelope envelope = TRY(decode_envelope_for_migration(*value));
            if (envelope.version != 3 || !envelope.account_ref) return authentication_error();
            const auto bytes =
                TRY(reveal_continuity_bytes_with_store(db, store, envelope_binding(envelope, owner), *value));
            const auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
            if (parsed.is_discarded()) return verification_error();
            ++record.protected_field_count;
        }
    }
    record.plaintext_field_count +=
        static_cast<std::uint64_t>(TRY(count_unscrubbed_projection_fields_in(db, changed_through)));
    if (record.plaintext_field_count != 0) return verification_error();
    return record;
}

Result<std::int64_t> reseal_account_bound_ciphertext_in_transaction(storage::Connection& db,
                                                                    ContinuityKeyStore& store) {
    struct Row {
        std::int64_t rowid = 0;
        std::string owner;
        std::string value;
    };
    std::int64_t count = 0;
    for (const auto& [table, column] : ACCOUNT_BOUND_COLUMNS) {
        // Table and column come only from the fixed list above.
        auto statement = db.prepare(fmt::format(
            "SELECT rowid, owner_account_ref, {0} FROM {1} WHERE {0} LIKE ?1 OR {0} LIKE ?2 OR {0} LIKE ?3", column,
            table));
        if (!statement) return storage_error();
        if (!statement->bind_all(fmt::format("{}%", CONTINUITY_V1_PREFIX), fmt::format("{}%", FIELD_V2_PREFIX),
                                 fmt::format("{}%", FIELD_V3_PREFIX)))
            return storage_error();
        // Every match is read before the first write, so the updates below
        // never run under an open read of the same table.
        auto rows = statement->query_all([](const Statement& row) -> Result<Row> {
            if (row.is_null(0) || row.is_null(1) || row.is_null(2)) return storage_error();
            return Row{row.column_int64(0), row.column_text(1), row.column_text(2)};
        });
        if (!rows) return storage_error();
        const std::string update =
            fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2 AND owner_account_ref = ?3", table, column);
        for (const Row& row : *rows) {
            if (!is_canonical_account_ref(row.owner)) return verification_error();
            const ProtectedEnvelope envelope = TRY(decode_envelope_for_migration(row.value));
            if (envelope.version == 3) {
                // Already bound: it must open for its owner, and stays as it is.
                TRY(reveal_continuity_bytes_with_store(db, store, envelope_binding(envelope, row.owner), row.value));
                continue;
            }
            const auto bytes =
                TRY(reveal_unbound_for_migration_with_store(db, store, envelope_binding(envelope, std::nullopt), row.value));
            std::string plaintext(bytes.begin(), bytes.end());
            auto sealed = protect_continuity_text_with_store(db, store, envelope_binding(envelope, row.owner), plaintext);
            std::fill(plaintext.begin(), plaintext.end(), '\0');
            if (!sealed) return fail(std::move(sealed).error());
            if (!db.execute(update, *sealed, row.rowid, row.owner) || db.changes() != 1) return storage_error();
            ++count;
            TALIX_FAILPOINT("account_bound.value_resealed");
        }
    }
    if (count > 0) invalidate_continuity_verification_cache_for(db);
    return count;
}

Result<std::string> reseal_unbound_continuity_for_account_migration(storage::Connection& db,
                                                                    ContinuityKeyStore& store,
                                                                    const ContinuityFieldBinding& binding,
                                                                    std::string_view stored) {
    if (!binding.account_ref || !is_canonical_account_ref(*binding.account_ref)) return authentication_error();
    const ProtectedEnvelope envelope = TRY(decode_envelope_for_migration(stored));
    if (envelope.version == 3) {
        TRY(reveal_continuity_bytes_with_store(db, store, binding, stored));
        return std::string(stored);
    }
    const bool matches = envelope.scope == binding.scope && envelope.record_id == binding.entity_id &&
                         envelope.domain == binding.entity_type && envelope.field == binding.field &&
                         binding.revision && *binding.revision == envelope.revision && binding.source_device_id &&
                         *binding.source_device_id == envelope.device_id;
    if (!matches) return authentication_error();
    ContinuityFieldBinding unbound = binding;
    unbound.account_ref.reset();
    const auto bytes = TRY(reveal_unbound_for_migration_with_store(db, store, unbound, stored));
    std::string plaintext(bytes.begin(), bytes.end());
    auto sealed = protect_continuity_text_with_store(db, store, binding, plaintext);
    std::fill(plaintext.begin(), plaintext.end(), '\0');
    return sealed;
}

}  // namespace talix::ondova::crypto
