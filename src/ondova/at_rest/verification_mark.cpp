#include "ondova/at_rest/verification_mark.h"

#include <nlohmann/json.hpp>

#include "base/failpoint.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/at_rest/internal.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/operation_keys.h"
#include "storage/sqlite.h"

namespace talix::ondova::crypto {

namespace {

using namespace at_rest_detail;
using storage::Statement;

constexpr std::string_view TRIGGER_PREFIX = "ondova_continuity_verification_changed_";
constexpr std::string_view TABLE_PREFIX = "ondova_continuity_";

struct TriggerKind {
    std::string_view suffix;
    std::string_view event;
    std::string_view row;
};
constexpr std::array<TriggerKind, 3> TRIGGER_KINDS = {{
    {"insert", "INSERT", "NEW"},
    {"update", "UPDATE", "NEW"},
    {"delete", "DELETE", "OLD"},
}};
constexpr std::size_t TRIGGER_COUNT = VERIFIED_TABLES.size() * TRIGGER_KINDS.size();

std::string trigger_name(std::string_view table, std::string_view suffix) {
    return fmt::format("{}{}_{}", TRIGGER_PREFIX, table.substr(TABLE_PREFIX.size()), suffix);
}

std::optional<std::int64_t> single_count(storage::Connection& db, std::string_view sql) {
    auto value = db.query_one(sql, [](const Statement& row) { return row.column_int64(0); });
    if (!value || !value->has_value()) return std::nullopt;
    return **value;
}

std::string quoted_list(const auto& names) {
    std::string out;
    for (std::string_view name : names) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", name);
    return out;
}

// The mark's authenticator: only a holder of the active data key can make
// one, so a mark copied next to other key material, or kept while the
// keyring entry was replaced, does not pass.
std::string mark_mac(const SecretBuffer& key, std::string_view binding) {
    const auto mac = talix::crypto::hmac_sha256(key.reveal(), talix::crypto::as_bytes(binding));
    return talix::crypto::hex_lower(talix::crypto::ByteView(mac.data(), mac.size()));
}

Result<SecretBuffer> active_key(storage::Connection& db, ContinuityKeyStore& store) {
    const auto key_id = TRY(active_key_id(db));
    if (!key_id) return key_missing_error();
    return load_key(db, store, *key_id);
}

}  // namespace

std::optional<bool> continuity_change_log_tracked(storage::Connection& db) {
    const auto triggers = single_count(
        db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, {}) = '{}'",
                        TRIGGER_PREFIX.size(), TRIGGER_PREFIX));
    const auto tables = single_count(
        db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('{}', '{}')",
                        CHANGE_LOG_TABLE, MARK_TABLE));
    if (!triggers || !tables) return std::nullopt;
    return *triggers == static_cast<std::int64_t>(TRIGGER_COUNT) && *tables == 2;
}

bool ensure_continuity_change_log(storage::Connection& db) {
    const auto tracked = continuity_change_log_tracked(db);
    if (!tracked) return false;
    if (*tracked) return true;
    const auto present = single_count(
        db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ({})",
                        quoted_list(VERIFIED_TABLES)));
    if (!present || *present != static_cast<std::int64_t>(VERIFIED_TABLES.size())) return false;

    std::string sql = fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (seq INTEGER PRIMARY KEY AUTOINCREMENT, table_name TEXT NOT NULL, row_id "
        "INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS {} (id TEXT PRIMARY KEY CHECK (id = 'default'), binding TEXT NOT NULL, mac TEXT "
        "NOT NULL, verification_json TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "DELETE FROM {};",
        CHANGE_LOG_TABLE, MARK_TABLE, MARK_TABLE);
    for (std::string_view table : VERIFIED_TABLES)
        for (const TriggerKind& kind : TRIGGER_KINDS)
            sql += fmt::format(
                "CREATE TRIGGER IF NOT EXISTS {} AFTER {} ON {} BEGIN INSERT INTO {} (table_name, row_id) VALUES "
                "('{}', {}.rowid); END;",
                trigger_name(table, kind.suffix), kind.event, table, CHANGE_LOG_TABLE, table, kind.row);
    if (!db.exec("BEGIN IMMEDIATE")) return false;
    if (!db.exec(sql) || !db.exec("COMMIT")) {
        (void)db.exec("ROLLBACK");
        return false;
    }
    return true;
}

namespace {

using Mark = std::pair<std::string, std::string>;  // binding, mac

std::optional<std::optional<Mark>> stored_mark(storage::Connection& db) {
    auto mark = db.query_one(fmt::format("SELECT binding, mac FROM {} WHERE id = 'default'", MARK_TABLE),
                             [](const Statement& row) { return Mark{row.column_text(0), row.column_text(1)}; });
    if (!mark) return std::nullopt;
    return std::move(*mark);
}

std::optional<ContinuityVerificationMode> present_mode(storage::Connection& db) {
    auto bound = account_binding_migration_recorded(db);
    if (!bound) return std::nullopt;
    return *bound ? ContinuityVerificationMode::AccountBound : ContinuityVerificationMode::Unbound;
}

}  // namespace

std::optional<HeldContinuityMark> held_continuity_mark(storage::Connection& db) {
    if (!db.is_autocommit() || continuity_change_log_tracked(db) != true) return std::nullopt;
    const auto mode = present_mode(db);
    if (!mode) return std::nullopt;
    auto binding = continuity_verification_binding(db, *mode);
    auto anchor = continuity_verification_anchor(db, *mode);
    const auto mark = stored_mark(db);
    if (!binding || !anchor || !mark || !mark->has_value() || (*mark)->first != *binding) return std::nullopt;
    return HeldContinuityMark{std::move(*binding), std::move(*anchor), *mode};
}

bool carry_continuity_mark_forward(storage::Connection& db, ContinuityKeyStore& store,
                                   const HeldContinuityMark& held) {
    if (!db.is_autocommit()) return false;
    // Nothing moved (a warm start): no write lock taken.
    if (continuity_verification_binding(db, held.mode) == held.binding) {
        const auto mark = stored_mark(db);
        if (mark && mark->has_value() && (*mark)->first == held.binding) return true;
    }
    if (!db.exec("BEGIN IMMEDIATE")) return false;
    const auto rollback = [&] {
        (void)db.exec("ROLLBACK");
        return false;
    };
    // Only a log complete now, under the very mark that was held, is
    // trusted: making the log again (after a trigger went missing) drops the
    // mark, and a mark another writer replaced is not this one.
    if (continuity_change_log_tracked(db) != true || present_mode(db) != held.mode) return rollback();
    const auto mark = stored_mark(db);
    if (!mark || !mark->has_value() || (*mark)->first != held.binding) return rollback();
    const auto anchor = continuity_verification_anchor(db, held.mode);
    const auto binding = continuity_verification_binding(db, held.mode);
    if (!anchor || *anchor != held.anchor || !binding) return rollback();
    if (*binding == held.binding) {
        (void)db.exec("ROLLBACK");
        return true;
    }
    auto key = active_key(db, store);
    if (!key || !talix::crypto::constant_time_equal(mark_mac(*key, held.binding), (*mark)->second))
        return rollback();
    // The written-at time and the verification document stay: they name the
    // check the mark stands for, which this does not repeat.
    auto moved = db.execute(fmt::format("UPDATE {} SET binding = ?1, mac = ?2 WHERE id = 'default'", MARK_TABLE),
                            *binding, mark_mac(*key, *binding));
    if (!moved || !db.exec("COMMIT")) return rollback();
    return true;
}

MarkedContinuityVerification::MarkedContinuityVerification(storage::Connection& db, ContinuityKeyStore& store,
                                                           ContinuityVerificationMode mode)
    : m_db(db), m_store(store), m_mode(mode) {
    // The cache key and the pass read one snapshot of the database, so what
    // is remembered is exactly what was verified. The log must exist before
    // that snapshot begins: a write it missed would otherwise be trusted.
    if (db.is_autocommit()) {
        m_tracked = ensure_continuity_change_log(db);
        m_own_snapshot = db.exec("BEGIN").has_value();
        m_snapshot_open = m_own_snapshot;
    }
    m_key = continuity_verification_key(db, mode);
}

MarkedContinuityVerification::~MarkedContinuityVerification() { end_snapshot(); }

bool MarkedContinuityVerification::already_verified() const {
    return m_key && cached_continuity_verification(*m_key).has_value();
}

void MarkedContinuityVerification::end_snapshot() {
    if (m_snapshot_open) (void)m_db.exec("COMMIT");
    m_snapshot_open = false;
}

Result<ContinuityCryptoVerification> MarkedContinuityVerification::verify(bool trust_mark) {
    if (m_tracked && m_own_snapshot) {
        m_binding = continuity_verification_binding(m_db, m_mode);
        const auto through = single_count(m_db, fmt::format("SELECT COALESCE(MAX(seq), 0) FROM {}", CHANGE_LOG_TABLE));
        using Mark = std::pair<std::string, std::string>;
        auto mark = m_db.query_one(fmt::format("SELECT binding, mac FROM {} WHERE id = 'default'", MARK_TABLE),
                                   [](const Statement& row) { return Mark{row.column_text(0), row.column_text(1)}; });
        if (!m_binding || !through || !mark) {
            m_tracked = false;
        } else {
            m_changed_through = *through;
            if (trust_mark && mark->has_value() && (*mark)->first == *m_binding) {
                // The key is loaded before anything is trusted, so a key the
                // keyring lost stops this check as it stops the full pass.
                auto key = active_key(m_db, m_store);
                if (!key) {
                    end_snapshot();
                    return fail(std::move(key).error());
                }
                m_mark_valid = talix::crypto::constant_time_equal(mark_mac(*key, *m_binding), (*mark)->second);
            }
        }
    }
    auto verified = m_mark_valid ? verify_changed_continuity_crypto_storage(m_db, m_store, m_changed_through)
                                 : verify_continuity_crypto_storage(m_db, m_store);
    end_snapshot();
    return verified;
}

void MarkedContinuityVerification::record(const ContinuityCryptoVerification& verified) {
    end_snapshot();
    if (m_key) remember_continuity_verification(*m_key, verified);
    if (!m_tracked || !m_binding) return;
    // A valid mark over an empty log: nothing to write.
    if (m_mark_valid && m_changed_through == 0) return;

    if (!m_db.exec("BEGIN IMMEDIATE")) return;
    const auto rollback = [&] { (void)m_db.exec("ROLLBACK"); };
    // What the mark vouches for must still be what the pass read; a change
    // in between (another process registering a key, a schema change) is
    // left to the next check, which then verifies in full.
    const auto binding = continuity_verification_binding(m_db, m_mode);
    if (!binding || *binding != *m_binding || continuity_change_log_tracked(m_db) != true) return rollback();
    // A log with nothing past what was verified is cleared whole: SQLite then
    // frees its pages without writing them, where a delete of a range
    // rewrites every page it touches (about 1,500 for a delivery of 60,000
    // events) and the commit ends in a checkpoint on start-up's path. The
    // table's AUTOINCREMENT keeps its sequence, so later entries still
    // number above m_changed_through.
    const auto later = m_db.query_one(
        fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE seq > ?1)", CHANGE_LOG_TABLE),
        [](const Statement& row) { return row.column_int64(0); }, m_changed_through);
    if (!later || !later->has_value()) return rollback();
    auto removed = **later == 0 ? m_db.exec(fmt::format("DELETE FROM {}", CHANGE_LOG_TABLE))
                                : m_db.execute(fmt::format("DELETE FROM {} WHERE seq <= ?1", CHANGE_LOG_TABLE),
                                               m_changed_through);
    if (!removed) return rollback();
    if (!m_mark_valid) {
        auto key = active_key(m_db, m_store);
        auto document = dump_json(verification_to_json(verified));
        if (!key || !document) return rollback();
        auto written = m_db.execute(
            fmt::format("INSERT INTO {} (id, binding, mac, verification_json, updated_at) VALUES ('default', ?1, ?2, "
                        "?3, ?4) ON CONFLICT(id) DO UPDATE SET binding = excluded.binding, mac = excluded.mac, "
                        "verification_json = excluded.verification_json, updated_at = excluded.updated_at",
                        MARK_TABLE),
            *binding, mark_mac(*key, *binding), *document, now_rfc3339());
        if (!written) return rollback();
    }
    // Entries written after the snapshot stay for the next check; only a log
    // left empty is the state just verified.
    const auto left = single_count(m_db, fmt::format("SELECT COUNT(*) FROM {}", CHANGE_LOG_TABLE));
    const auto after = continuity_verification_key(m_db, m_mode);
    TALIX_FAILPOINT("at_rest.verification_mark_staged");
    if (!m_db.exec("COMMIT")) return rollback();
    if (left == 0 && after) remember_continuity_verification(*after, verified);
}

}  // namespace talix::ondova::crypto
