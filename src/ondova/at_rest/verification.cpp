#include "ondova/at_rest/verification.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/poisonable_mutex.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/at_rest/backfill.h"
#include "ondova/at_rest/internal.h"
#include "ondova/at_rest/verification_mark.h"
#include <sqlite3.h>

#include "crypto/sha256.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/protected_field.h"
#include "ondova/migrations/migration.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

namespace {

using namespace at_rest_detail;
using storage::Statement;

constexpr std::int64_t ACCOUNT_BINDING_VERSION = 9;

std::atomic<std::uint64_t> g_values_checked{0};

// The pass under way, for continuity_check_progress: the count of values
// checked when it began and how many it will check. Only the latest pass to
// begin is told; a pass ends its telling when it ends.
std::atomic<int> g_passes_running{0};
std::atomic<std::uint64_t> g_pass_began_at{0};
std::atomic<std::uint64_t> g_pass_total{0};

// A pass with nothing to check is not told: the window would show a check
// of none for a moment.
class PassProgress {
public:
    explicit PassProgress(std::uint64_t total) : m_told(total > 0) {
        if (!m_told) return;
        g_pass_began_at.store(g_values_checked.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_pass_total.store(total, std::memory_order_relaxed);
        g_passes_running.fetch_add(1, std::memory_order_release);
    }
    ~PassProgress() {
        if (m_told) g_passes_running.fetch_sub(1, std::memory_order_release);
    }
    PassProgress(const PassProgress&) = delete;
    PassProgress& operator=(const PassProgress&) = delete;

private:
    bool m_told;
};

// One stored value: absent, too short or unprefixed counts as plaintext; a
// protected value must open under the binding and hold one JSON value.
Result<void> check_value(storage::Connection& db, ContinuityKeyStore& store, const std::optional<std::string>& value,
                         const ContinuityFieldBinding& binding, ContinuityCryptoVerification& record) {
    note_continuity_value_checked();
    if (!value || value->size() < FIELD_V3_PREFIX.size() || !is_continuity_protected(*value)) {
        ++record.plaintext_field_count;
        return {};
    }
    const auto bytes = TRY(reveal_unbound_for_migration_with_store(db, store, binding, *value));
    const auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded()) return verification_error();
    ++record.protected_field_count;
    return {};
}

struct SealedRow {
    std::string entity_id;
    std::string entity_type;
    std::int64_t revision = 0;
    std::string device;
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool second_present = false;
};

// ---- cache ----------------------------------------------------------------

using CacheKey = std::tuple<std::string, bool, std::uint64_t, std::uint64_t, bool, std::string, int, std::string,
                            std::string>;

CacheKey flatten(const ContinuityVerificationKey& key) {
    const bool has_identity = key.location.identity.has_value();
    return {key.location.path,
            has_identity,
            has_identity ? key.location.identity->device : 0,
            has_identity ? key.location.identity->inode : 0,
            key.account_ref.has_value(),
            key.account_ref.value_or(std::string()),
            static_cast<int>(key.mode),
            key.schema_checksums,
            key.storage_fingerprint};
}

// Everything a verification pass reads, and the records that decide whether
// it runs: the migration ledger, the key registry, the at-rest state row, and
// the tables whose sealed columns (and binding columns) are checked.
// The projection tables of PROJECTION_TABLES come after these.
constexpr std::array<std::string_view, 10> FINGERPRINTED_TABLES = {
    "ondova_schema_migrations",
    "ondova_continuity_crypto_keys",
    "ondova_continuity_crypto_migration_state",
    "ondova_continuity_ledger",
    "ondova_continuity_entities",
    "ondova_continuity_receipts",
    "ondova_continuity_idempotency",
    "ondova_continuity_conflicts",
    "ondova_continuity_blob_manifests",
    "ondova_continuity_conversation_participants",
};

// Feeds the digest in large blocks: a row's columns are small, and one
// digest update per column would cost more than the hashing itself.
class FingerprintWriter {
public:
    explicit FingerprintWriter(talix::crypto::Sha256& hash) : m_hash(hash) { m_buffer.reserve(FLUSH_AT + 4096); }
    ~FingerprintWriter() { flush(); }

    void bytes(const void* data, std::size_t size) {
        m_buffer.append(static_cast<const char*>(data), size);
        if (m_buffer.size() >= FLUSH_AT) flush();
    }
    void number(std::uint64_t value) {
        std::array<char, 8> little{};
        for (std::size_t i = 0; i < little.size(); ++i) little[i] = static_cast<char>(value >> (8 * i));
        bytes(little.data(), little.size());
    }
    void tag(int type) {
        const char byte = static_cast<char>(type);
        bytes(&byte, 1);
    }
    void flush() {
        if (!m_buffer.empty()) m_hash.update(std::string_view(m_buffer));
        m_buffer.clear();
    }

private:
    static constexpr std::size_t FLUSH_AT = 64 * 1024;
    talix::crypto::Sha256& m_hash;
    std::string m_buffer;
};

// Every row of the table, every column with its type and length, in table
// order. False when the table cannot be read (a missing table included).
bool hash_table(storage::Connection& db, std::string_view table, FingerprintWriter& out) {
    auto statement = db.prepare(fmt::format("SELECT * FROM {}", table));
    if (!statement) return false;
    sqlite3_stmt* raw = statement->handle();
    const int columns = sqlite3_column_count(raw);
    out.number(table.size());
    out.bytes(table.data(), table.size());
    out.number(static_cast<std::uint64_t>(columns));
    while (true) {
        const int step = sqlite3_step(raw);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return false;
        for (int column = 0; column < columns; ++column) {
            const int type = sqlite3_column_type(raw, column);
            out.tag(type);
            switch (type) {
                case SQLITE_INTEGER:
                    out.number(static_cast<std::uint64_t>(sqlite3_column_int64(raw, column)));
                    break;
                case SQLITE_FLOAT: {
                    const double value = sqlite3_column_double(raw, column);
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &value, sizeof bits);
                    out.number(bits);
                    break;
                }
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(raw, column))
                                                           : sqlite3_column_blob(raw, column);
                    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
                    out.number(length);
                    if (length > 0) out.bytes(data, length);
                    break;
                }
                default:  // NULL: the tag alone
                    break;
            }
        }
    }
    return true;
}

std::string hex_digest(talix::crypto::Sha256& hash) {
    const auto digest = hash.finish();
    return talix::crypto::hex_lower(talix::crypto::ByteView(digest.data(), digest.size()));
}

// The records that decide whether and how the pass runs: the migration
// ledger, the key registry, the at-rest state row and the schema's version
// (any table, index or trigger created, dropped or changed moves it).
bool hash_decisive_records(storage::Connection& db, FingerprintWriter& out) {
    for (std::size_t i = 0; i < 3; ++i)
        if (!hash_table(db, FINGERPRINTED_TABLES[i], out)) return false;
    return hash_table(db, "pragma_schema_version()", out);
}

// Without the change log the key must cover every row the pass reads; with
// it, the log's extent stands for them (every write of a verified table adds
// an entry, and only a check that verified an entry removes it), next to the
// durable mark and the decisive records.
std::optional<std::string> storage_fingerprint(storage::Connection& db) {
    const auto tracked = continuity_change_log_tracked(db);
    if (!tracked) return std::nullopt;
    talix::crypto::Sha256 hash;
    {
        FingerprintWriter out(hash);
        if (*tracked) {
            if (!hash_decisive_records(db, out) || !hash_table(db, MARK_TABLE, out) ||
                !hash_table(db, fmt::format("(SELECT COUNT(*), MAX(seq) FROM {})", CHANGE_LOG_TABLE), out))
                return std::nullopt;
        } else {
            for (std::string_view table : FINGERPRINTED_TABLES)
                if (!hash_table(db, table, out)) return std::nullopt;
            for (const ProjectionTable& entry : PROJECTION_TABLES)
                if (!hash_table(db, entry.table, out)) return std::nullopt;
        }
    }
    return hex_digest(hash);
}

// The active account's reference (none while signed out); no value at all
// when the authority cannot be read.
std::optional<std::optional<std::string>> verification_account(storage::Connection& db) {
    auto account = db.query_one(
        "SELECT active_account_ref FROM ondova_account_authority WHERE id = 'default' AND transition_state = "
        "'active'",
        [](const Statement& row) { return row.column_optional_text(0); });
    if (!account) return std::nullopt;
    if (!account->has_value()) return std::optional<std::string>{};
    return std::move(**account);
}

Poisonable<std::map<CacheKey, ContinuityCryptoVerification>>& continuity_verification_cache() {
    static auto* cache = new Poisonable<std::map<CacheKey, ContinuityCryptoVerification>>();
    return *cache;
}

constexpr std::string_view CACHE_POISONED = "continuity verification cache is unavailable";

std::string migration_checksum(std::int64_t version) {
    const auto* entry = migrations::find_migration(version);
    if (entry == nullptr) return {};
    return migrations::current_checksum(*entry);
}

}  // namespace

nlohmann::json verification_to_json(const ContinuityCryptoVerification& record) {
    return nlohmann::json{{"activeKeyId", record.active_key_id},
                          {"checkedAt", record.checked_at},
                          {"plaintextFieldCount", record.plaintext_field_count},
                          {"protectedFieldCount", record.protected_field_count}};
}

namespace {

Result<void> verify_ledger_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                                ContinuityCryptoVerification& record) {
    const auto rows = TRY(read_rows<SealedRow>(
        db,
        "SELECT event_id, entity_type, revision, source_device_id, payload_json, envelope_json FROM "
        "ondova_continuity_ledger" + scoped("ondova_continuity_ledger", scope),
        [](const Statement& row) -> Result<SealedRow> {
            SealedRow out;
            out.entity_id = TRY(required_text(row, 0));
            out.entity_type = TRY(required_text(row, 1));
            out.revision = TRY(required_int(row, 2));
            out.device = TRY(required_text(row, 3));
            out.first = row.column_optional_text(4);
            out.second = row.column_optional_text(5);
            return out;
        }));
    for (const SealedRow& row : rows) {
        TRY(check_value(db, store, row.first,
                        unbound_binding(row.revision, row.entity_id, row.entity_type, "payload", row.device), record));
        TRY(check_value(db, store, row.second,
                        unbound_binding(row.revision, row.entity_id, row.entity_type, "envelope", row.device),
                        record));
    }
    return {};
}

Result<void> verify_entity_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                                ContinuityCryptoVerification& record) {
    const auto rows = TRY(read_rows<SealedRow>(
        db,
        "SELECT entity_id, domain, revision, origin_device_id, payload_json FROM ondova_continuity_entities" +
            scoped("ondova_continuity_entities", scope),
        [](const Statement& row) -> Result<SealedRow> {
            SealedRow out;
            out.entity_id = TRY(required_text(row, 0));
            out.entity_type = TRY(required_text(row, 1));
            out.revision = TRY(required_int(row, 2));
            out.device = TRY(required_text(row, 3));
            out.first = row.column_optional_text(4);
            return out;
        }));
    for (const SealedRow& row : rows)
        TRY(check_value(db, store, row.first,
                        unbound_binding(row.revision, row.entity_id, row.entity_type, "payload", row.device), record));
    return {};
}

Result<void> verify_receipt_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                                 ContinuityCryptoVerification& record) {
    const auto rows = TRY(read_rows<SealedRow>(
        db,
        "SELECT receipt_id, device_id, kind, receipt_json FROM ondova_continuity_receipts" +
            scoped("ondova_continuity_receipts", scope),
        [](const Statement& row) -> Result<SealedRow> {
            SealedRow out;
            out.entity_id = TRY(required_text(row, 0));
            out.device = TRY(required_text(row, 1));
            out.entity_type = "receipt." + TRY(required_text(row, 2));
            out.revision = 1;
            out.first = row.column_optional_text(3);
            return out;
        }));
    for (const SealedRow& row : rows)
        TRY(check_value(db, store, row.first,
                        unbound_binding(row.revision, row.entity_id, row.entity_type, "receipt", row.device), record));
    return {};
}

Result<void> verify_idempotency_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                                     ContinuityCryptoVerification& record) {
    const auto rows = TRY(read_rows<SealedRow>(
        db,
        "SELECT trusted_device_id, idempotency_key, receipt_json FROM ondova_continuity_idempotency" +
            scoped("ondova_continuity_idempotency", scope),
        [](const Statement& row) -> Result<SealedRow> {
            SealedRow out;
            out.device = TRY(required_text(row, 0));
            out.entity_id = out.device + ":" + TRY(required_text(row, 1));
            out.entity_type = "idempotency.receipt";
            out.revision = 1;
            out.first = row.column_optional_text(2);
            return out;
        }));
    for (const SealedRow& row : rows)
        TRY(check_value(db, store, row.first,
                        unbound_binding(row.revision, row.entity_id, row.entity_type, "receipt", row.device), record));
    return {};
}

Result<void> verify_conflict_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                                  ContinuityCryptoVerification& record) {
    const auto rows = TRY(read_rows<SealedRow>(
        db,
        "SELECT conflict_id, revision, detail_json FROM ondova_continuity_conflicts" +
            scoped("ondova_continuity_conflicts", scope),
        [](const Statement& row) -> Result<SealedRow> {
            SealedRow out;
            out.entity_id = TRY(required_text(row, 0));
            out.revision = TRY(required_int(row, 1));
            out.first = row.column_optional_text(2);
            return out;
        }));
    for (const SealedRow& row : rows)
        TRY(check_value(db, store, row.first,
                        unbound_binding(row.revision, row.entity_id, "conflict", "detail", std::string(LOCAL_DEVICE_ID)),
                        record));
    return {};
}

Result<void> verify_blob_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                              ContinuityCryptoVerification& record) {
    const auto rows = TRY(read_rows<SealedRow>(
        db,
        "SELECT blob_id, manifest_json, encryption_json FROM ondova_continuity_blob_manifests" +
            scoped("ondova_continuity_blob_manifests", scope),
        [](const Statement& row) -> Result<SealedRow> {
            SealedRow out;
            out.entity_id = TRY(required_text(row, 0));
            out.revision = 1;
            out.first = row.column_optional_text(1);
            out.second = row.column_optional_text(2);
            return out;
        }));
    for (const SealedRow& row : rows) {
        const std::string device(LOCAL_DEVICE_ID);
        TRY(check_value(db, store, row.first, unbound_binding(1, row.entity_id, "blob.manifest", "manifest", device),
                        record));
        // No encryption data is neither checked nor counted.
        if (row.second)
            TRY(check_value(db, store, row.second,
                            unbound_binding(1, row.entity_id, "blob.manifest", "encryption", device), record));
    }
    return {};
}

Result<void> verify_projection_rows(storage::Connection& db, ContinuityKeyStore& store, const RowScope& scope,
                                    ContinuityCryptoVerification& record) {
    struct ProjectionRow {
        std::string id;
        std::int64_t revision = 0;
        std::optional<std::string> source_entity_id;
        std::optional<std::string> origin_device_id;
        std::optional<std::string> protected_json;
    };
    const auto check_rows = [&](const std::vector<ProjectionRow>& rows, const std::string& entity_type) -> Result<void> {
        for (const ProjectionRow& row : rows) {
            if (!row.source_entity_id || row.source_entity_id->empty()) return verification_error();
            if (!row.origin_device_id || row.origin_device_id->empty()) return verification_error();
            TRY(check_value(db, store, row.protected_json,
                            unbound_binding(row.revision, row.id, entity_type, "data", *row.origin_device_id),
                            record));
        }
        return {};
    };
    for (const ProjectionTable& entry : PROJECTION_TABLES) {
        const auto rows = TRY(read_rows<ProjectionRow>(
            db,
            fmt::format("SELECT {}, revision, source_entity_id, origin_device_id, protected_json FROM {}{}",
                        entry.id_column, entry.table, scoped(entry.table, scope)),
            [](const Statement& row) -> Result<ProjectionRow> {
                ProjectionRow out;
                out.id = TRY(required_text(row, 0));
                out.revision = TRY(required_int(row, 1));
                out.source_entity_id = row.column_optional_text(2);
                out.origin_device_id = row.column_optional_text(3);
                out.protected_json = row.column_optional_text(4);
                return out;
            }));
        TRY(check_rows(rows, fmt::format("projection.{}", entry.kind)));
    }
    const auto participants = TRY(read_rows<ProjectionRow>(
        db,
        "SELECT conversation_id, participant_id, revision, source_entity_id, origin_device_id, protected_json FROM "
        "ondova_continuity_conversation_participants" +
            scoped("ondova_continuity_conversation_participants", scope),
        [](const Statement& row) -> Result<ProjectionRow> {
            ProjectionRow out;
            out.id = TRY(required_text(row, 0)) + ":" + TRY(required_text(row, 1));
            out.revision = TRY(required_int(row, 2));
            out.source_entity_id = row.column_optional_text(3);
            out.origin_device_id = row.column_optional_text(4);
            out.protected_json = row.column_optional_text(5);
            return out;
        }));
    return check_rows(participants, "projection.participant");
}

// The whole pass, or (with a scope) the same checks over the changed rows.
Result<ContinuityCryptoVerification> run_verification_pass(storage::Connection& db, ContinuityKeyStore& backing,
                                                           const RowScope& scope) {
    // One pass reads each data key from the keyring once.
    OperationKeyCache store(backing);
    const PassProgress progress(TRY(count_sealed_values(db, scope)));
    if (TRY(account_binding_migration_recorded(db)))
        return verify_account_bound_continuity_crypto_storage_in(db, store, scope);

    const auto key_id = TRY(active_key_id(db));
    if (!key_id) return key_missing_error();
    {
        // Loading proves the keyring entry exists and reads; the bytes are
        // wiped when the buffer goes.
        SecretBuffer key = TRY(load_key(db, store, *key_id));
        key.clear();
    }

    ContinuityCryptoVerification record;
    record.active_key_id = *key_id;
    record.checked_at = now_rfc3339();
    TRY(verify_ledger_rows(db, store, scope, record));
    TRY(verify_entity_rows(db, store, scope, record));
    TRY(verify_receipt_rows(db, store, scope, record));
    TRY(verify_idempotency_rows(db, store, scope, record));
    TRY(verify_conflict_rows(db, store, scope, record));
    TRY(verify_blob_rows(db, store, scope, record));
    TRY(verify_projection_rows(db, store, scope, record));
    const std::int64_t unscrubbed = TRY(count_unscrubbed_projection_fields_in(db, scope));
    record.plaintext_field_count += static_cast<std::uint64_t>(unscrubbed);
    if (record.plaintext_field_count != 0) return verification_error();
    return record;
}

}  // namespace

Result<void> verify_ledger_storage(storage::Connection& db, ContinuityKeyStore& store,
                                   ContinuityCryptoVerification& record) {
    return verify_ledger_rows(db, store, std::nullopt, record);
}
Result<void> verify_entity_storage(storage::Connection& db, ContinuityKeyStore& store,
                                   ContinuityCryptoVerification& record) {
    return verify_entity_rows(db, store, std::nullopt, record);
}
Result<void> verify_receipt_storage(storage::Connection& db, ContinuityKeyStore& store,
                                    ContinuityCryptoVerification& record) {
    return verify_receipt_rows(db, store, std::nullopt, record);
}
Result<void> verify_idempotency_storage(storage::Connection& db, ContinuityKeyStore& store,
                                        ContinuityCryptoVerification& record) {
    return verify_idempotency_rows(db, store, std::nullopt, record);
}
Result<void> verify_conflict_storage(storage::Connection& db, ContinuityKeyStore& store,
                                     ContinuityCryptoVerification& record) {
    return verify_conflict_rows(db, store, std::nullopt, record);
}
Result<void> verify_blob_storage(storage::Connection& db, ContinuityKeyStore& store,
                                 ContinuityCryptoVerification& record) {
    return verify_blob_rows(db, store, std::nullopt, record);
}
Result<void> verify_projection_storage(storage::Connection& db, ContinuityKeyStore& store,
                                       ContinuityCryptoVerification& record) {
    return verify_projection_rows(db, store, std::nullopt, record);
}

Result<ContinuityCryptoVerification> verify_continuity_crypto_storage(storage::Connection& db,
                                                                      ContinuityKeyStore& store) {
    return run_verification_pass(db, store, std::nullopt);
}

Result<ContinuityCryptoVerification> verify_changed_continuity_crypto_storage(storage::Connection& db,
                                                                              ContinuityKeyStore& store,
                                                                              std::int64_t changed_through) {
    return run_verification_pass(db, store, changed_through);
}

void note_continuity_value_checked() { g_values_checked.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t continuity_values_checked() { return g_values_checked.load(std::memory_order_relaxed); }

ContinuityCheckProgress continuity_check_progress() {
    ContinuityCheckProgress out;
    out.running = g_passes_running.load(std::memory_order_acquire) > 0;
    if (!out.running) return out;
    out.total = g_pass_total.load(std::memory_order_relaxed);
    const std::uint64_t checked =
        g_values_checked.load(std::memory_order_relaxed) - g_pass_began_at.load(std::memory_order_relaxed);
    out.checked = std::min(checked, out.total);
    return out;
}

std::optional<ContinuityVerificationKey> continuity_verification_key(storage::Connection& db,
                                                                     ContinuityVerificationMode mode) {
    auto location = continuity_db_location(db);
    if (!location) return std::nullopt;
    auto account = verification_account(db);
    if (!account) return std::nullopt;
    auto fingerprint = storage_fingerprint(db);
    if (!fingerprint) return std::nullopt;
    ContinuityVerificationKey key;
    key.location = std::move(*location);
    key.account_ref = std::move(*account);
    key.mode = mode;
    key.schema_checksums = migration_checksum(migrations::AT_REST_CRYPTO_VERSION) + ":" +
                           migration_checksum(ACCOUNT_BINDING_VERSION);
    key.storage_fingerprint = std::move(*fingerprint);
    return key;
}

namespace {

// The binding's digest; without `schema_and_ledger` it leaves out the schema
// version and the migration ledger, which the program's own schema steps
// move.
std::optional<std::string> binding_digest(storage::Connection& db, ContinuityVerificationMode mode,
                                          bool schema_and_ledger) {
    const auto location = continuity_db_location(db);
    if (!location || !location->identity) return std::nullopt;
    const auto account = verification_account(db);
    if (!account) return std::nullopt;
    talix::crypto::Sha256 hash;
    {
        FingerprintWriter out(hash);
        constexpr std::string_view TAG = "talix-continuity-verification-binding.v1";
        constexpr std::string_view ANCHOR_TAG = "talix-continuity-verification-anchor.v1";
        const std::string_view tag = schema_and_ledger ? TAG : ANCHOR_TAG;
        out.bytes(tag.data(), tag.size());
        out.number(location->path.size());
        out.bytes(location->path.data(), location->path.size());
        out.number(location->identity->device);
        out.number(location->identity->inode);
        out.tag(account->has_value() ? 1 : 0);
        const std::string reference = account->value_or(std::string());
        out.number(reference.size());
        out.bytes(reference.data(), reference.size());
        out.tag(static_cast<int>(mode));
        const std::string checksums = migration_checksum(migrations::AT_REST_CRYPTO_VERSION) + ":" +
                                      migration_checksum(ACCOUNT_BINDING_VERSION);
        out.number(checksums.size());
        out.bytes(checksums.data(), checksums.size());
        if (schema_and_ledger) {
            if (!hash_decisive_records(db, out)) return std::nullopt;
        } else {
            // The key registry and the at-rest state row.
            for (std::size_t i = 1; i < 3; ++i)
                if (!hash_table(db, FINGERPRINTED_TABLES[i], out)) return std::nullopt;
        }
    }
    return hex_digest(hash);
}

}  // namespace

std::optional<std::string> continuity_verification_binding(storage::Connection& db,
                                                           ContinuityVerificationMode mode) {
    return binding_digest(db, mode, true);
}

std::optional<std::string> continuity_verification_anchor(storage::Connection& db, ContinuityVerificationMode mode) {
    return binding_digest(db, mode, false);
}

std::optional<ContinuityCryptoVerification> cached_continuity_verification(const ContinuityVerificationKey& key) {
    auto found = continuity_verification_cache().with_locked(
        CACHE_POISONED, [&](std::map<CacheKey, ContinuityCryptoVerification>& cache) {
            const auto it = cache.find(flatten(key));
            return it == cache.end() ? std::optional<ContinuityCryptoVerification>{} : it->second;
        });
    // A poisoned cache is an empty cache.
    if (!found) return std::nullopt;
    return *found;
}

std::optional<ContinuityCryptoVerification> cached_continuity_verification(storage::Connection& db,
                                                                           ContinuityVerificationMode mode) {
    const auto key = continuity_verification_key(db, mode);
    if (!key) return std::nullopt;
    return cached_continuity_verification(*key);
}

void remember_continuity_verification(const ContinuityVerificationKey& key,
                                      const ContinuityCryptoVerification& record) {
    (void)continuity_verification_cache().with_locked(
        CACHE_POISONED,
        [&](std::map<CacheKey, ContinuityCryptoVerification>& cache) { cache.insert_or_assign(flatten(key), record); });
}

void remember_continuity_verification(storage::Connection& db, ContinuityVerificationMode mode,
                                      const ContinuityCryptoVerification& record) {
    const auto key = continuity_verification_key(db, mode);
    if (!key) return;
    remember_continuity_verification(*key, record);
}

void invalidate_continuity_verification_cache_for(storage::Connection& db) {
    const auto location = continuity_db_location(db);
    if (!location) return;
    (void)continuity_verification_cache().with_locked(
        CACHE_POISONED, [&](std::map<CacheKey, ContinuityCryptoVerification>& cache) {
            std::erase_if(cache, [&](const auto& entry) {
                const CacheKey& key = entry.first;
                const bool has_identity = location->identity.has_value();
                if (std::get<0>(key) != location->path || std::get<1>(key) != has_identity) return false;
                return !has_identity ||
                       (std::get<2>(key) == location->identity->device && std::get<3>(key) == location->identity->inode);
            });
        });
}

}  // namespace talix::ondova::crypto
