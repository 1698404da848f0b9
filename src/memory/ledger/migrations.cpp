#include "memory/ledger/migrations.h"

#include "common/credential_shapes.h"

#include <algorithm>
#include <optional>

#include "base/failpoint.h"
#include "base/step_progress.h"
#include "crypto/sha256.h"
#include "memory/ledger/schema.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {
namespace {

constexpr std::string_view NOW = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

Error drift(int version) { return fail("memory migration checksum drift for version " + std::to_string(version)); }

Result<std::optional<std::string>> stored_checksum(storage::Connection& db, int version) {
    return db.query_one("SELECT checksum FROM memory_schema_migrations WHERE version = ?1",
                        [](const storage::Statement& s) { return s.column_text(0); }, version);
}

bool accepted(int version, std::string_view stored, std::string_view computed) {
    if (stored == computed) return true;
    return version == 4 && std::ranges::find(EARLIER_VERSION_4_CHECKSUMS, stored) != EARLIER_VERSION_4_CHECKSUMS.end();
}

void roll_back(storage::Connection& db) {
    if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
}

// Applies one version unless it is recorded. The checksum is read once
// before taking the write lock, so an up-to-date database is only read, and
// again under the lock: a second connection that raced this one to the same
// version finds it recorded there and skips it instead of failing on it.
Result<void> apply_version(storage::Connection& db, int version, bool& version_4_needs_repair) {
    const std::string_view text = schema_text(version);
    const std::string checksum = schema_checksum(text);
    const auto check = [&](const std::string& stored) -> Result<void> {
        if (!accepted(version, stored, checksum)) return drift(version);
        if (version == 4 && !EARLIER_VERSION_4_CHECKSUMS.empty() && stored == EARLIER_VERSION_4_CHECKSUMS.front()) {
            version_4_needs_repair = true;
        }
        return {};
    };
    if (const auto stored = TRY(stored_checksum(db, version))) return check(*stored);

    TRY(db.exec("BEGIN IMMEDIATE"));
    auto again = stored_checksum(db, version);
    if (!again) {
        roll_back(db);
        return Error(std::move(again).error());
    }
    if (*again) {
        roll_back(db);
        return check(**again);
    }
    auto applied = db.exec(text);
    if (applied) {
        TALIX_FAILPOINT("memory_migrations.version_applied");
        applied = db.execute("INSERT INTO memory_schema_migrations (version, checksum, applied_at) VALUES (?1, ?2, " +
                                 std::string(NOW) + ")",
                             version, checksum);
    }
    if (!applied) {
        roll_back(db);
        return applied;
    }
    // A failed COMMIT leaves the transaction open only when it was busy;
    // end it either way so the connection is usable.
    if (auto committed = db.exec("COMMIT"); !committed) {
        roll_back(db);
        return committed;
    }
    TALIX_FAILPOINT("memory_migrations.version_committed");
    return {};
}

Result<bool> table_exists(storage::Connection& db, std::string_view name) {
    auto row = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                [](const storage::Statement&) { return 1; }, name));
    return row.has_value();
}

// a: version 4's receipt column, where a database lost it.
Result<void> repair_proof_authority(storage::Connection& db) {
    auto count = TRY(db.query_one(
        "SELECT COUNT(*) FROM pragma_table_info('memory_receipts') WHERE name = 'proof_authority'",
        [](const storage::Statement& s) { return s.column_int64(0); }));
    if (count.value_or(0) == 1) return {};
    return db.exec(proof_authority_column_sql());
}

// c: the staging row of the legacy claim, on the shared workspace database
// only (the one with the sign-in table). Once there it is never rewritten;
// the check before the insert keeps an up-to-date database unwritten.
Result<void> stage_legacy_claim(storage::Connection& db, bool version_4_needs_repair) {
    if (!TRY(table_exists(db, "account_state"))) return {};
    auto present = TRY(db.query_one("SELECT 1 FROM memory_legacy_claim_state WHERE claim_id = 'legacy-v4'",
                                    [](const storage::Statement&) { return 1; }));
    if (present) return {};
    auto claimable = TRY(db.query_one(
        "SELECT 'account.' || account_id FROM account_state"
        " WHERE id = 'default' AND signed_in = 1 AND account_id > 0",
        [](const storage::Statement& s) { return s.column_text(0); }));
    auto records = TRY(db.query_one("SELECT COUNT(*) FROM memory_records",
                                    [](const storage::Statement& s) { return s.column_int64(0); }));
    const char* status = version_4_needs_repair ? "repair_required" : records.value_or(0) == 0 ? "no_data" : "pending";
    return db.execute(
        "INSERT OR IGNORE INTO memory_legacy_claim_state"
        " (claim_id, claimable_account_ref, claimed_account_ref, status, standard_record_count,"
        "  retained_private_count, receipt_hash, started_at, completed_at, updated_at)"
        " VALUES ('legacy-v4', ?1, NULL, ?2, 0, 0, NULL, NULL, NULL, " +
            std::string(NOW) + ")",
        claimable, std::string_view(status));
}

// d: who sealed each sensitive record written before seal provenance was
// kept. Only live records still without a row are touched: a tombstone
// seals nothing anyone reads, and a row given to one would come back at
// every start after whoever removed it (a transfer's rollback does).
constexpr std::string_view MISSING_SEAL_PROVENANCE =
    " FROM memory_records r WHERE r.field_classification = 'sensitive' AND r.tombstone = 0"
    " AND NOT EXISTS (SELECT 1 FROM memory_seal_provenance p WHERE p.memory_id = r.memory_id)";

Result<void> backfill_seal_provenance(storage::Connection& db) {
    auto missing = TRY(db.query_one("SELECT 1" + std::string(MISSING_SEAL_PROVENANCE) + " LIMIT 1",
                                    [](const storage::Statement&) { return 1; }));
    if (!missing) return {};
    return db.exec(
        "INSERT OR IGNORE INTO memory_seal_provenance (memory_id, sealed_by, sealed_at)"
        " SELECT r.memory_id,"
        "  CASE WHEN json_extract(r.provenance_json, '$.sourceKind')"
        "             IN ('agent_session_journal', 'agent_brain_contribute')"
        "        AND COALESCE(json_extract(r.provenance_json, '$.originAgentId'), '') <> ''"
        "       THEN 'agent:' || json_extract(r.provenance_json, '$.originAgentId')"
        "       ELSE 'legacy-automatic' END,"
        "  r.updated_at" +
        std::string(MISSING_SEAL_PROVENANCE));
}

}  // namespace

std::string schema_checksum(std::string_view text) { return crypto::sha256_hex(text); }

namespace {

// Lookup indexes that no schema version declares: they change no result,
// only how a read finds its rows, so they are made on every opening instead
// of in a versioned step. The candidates' receipt index serves the owner
// receipt read of every applied write; without it that read scans every
// candidate row (each holding a whole record), and a write costs more the
// longer the ledger is.
Result<void> ensure_lookup_indexes(storage::Connection& db) {
    return db.exec(
        "CREATE INDEX IF NOT EXISTS idx_memory_event_candidates_receipt"
        " ON memory_event_candidates (receipt_id)");
}

// The session index's parts that came after version 10: its marks, its
// source lookup and the indexing time. The index's own migration made them
// when it first opened the database, which for a database made during a
// session (at the sign-in) was the next start, a dozen commits into its
// warm start. Made here, in one transaction, with the rest of the schema.
// A new index holds no words written before they were screened, so its mark
// is set at once; an index that holds turns without the mark is left to the
// session index, which drops its words first.
// The session index's own mark, tied to the credential table's version as
// the index sets it: an index made under an earlier table is read again.
const std::string& session_index_screened_mark() {
    static const std::string mark = credential_shapes::rules_mark("search_words_screened");
    return mark;
}

// The index's mark of sessions read with the tools' injected blocks left out
// (its name as the index sets it); a new index has none to read again.
constexpr std::string_view SESSION_INDEX_INJECTED_PARTS_MARK = "injected_parts_skipped.v1";

Result<bool> schema_has(storage::Connection& db, std::string_view type, std::string_view name) {
    const auto found = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2",
                                        [](const storage::Statement&) { return true; }, type, name));
    return found.has_value();
}

Result<bool> session_column_present(storage::Connection& db) {
    const auto found = TRY(db.query_one(
        "SELECT 1 FROM pragma_table_info('runtime_sessions') WHERE name = 'last_indexed_at'",
        [](const storage::Statement&) { return true; }));
    return found.has_value();
}

Result<void> ensure_session_index_parts(storage::Connection& db) {
    const bool marks = TRY(schema_has(db, "table", "runtime_session_index_marks"));
    const bool source = TRY(schema_has(db, "index", "runtime_sessions_source"));
    const bool settled = marks && source && TRY(session_column_present(db));
    if (settled) {
        const auto marked = TRY(db.query_one(
            "SELECT 1 FROM runtime_session_index_marks WHERE name = ?1 AND EXISTS (SELECT 1 FROM "
            "runtime_session_index_marks WHERE name = ?2) UNION ALL SELECT 1 FROM runtime_session_turns LIMIT 1",
            [](const storage::Statement&) { return true; }, session_index_screened_mark(),
            SESSION_INDEX_INJECTED_PARTS_MARK));
        if (marked) return {};
    }
    auto transaction = TRY(storage::Transaction::begin(db));
    TRY(db.exec("CREATE TABLE IF NOT EXISTS runtime_session_index_marks (name TEXT PRIMARY KEY)"));
    TRY(db.exec("CREATE INDEX IF NOT EXISTS runtime_sessions_source ON runtime_sessions(runtime,file_path)"));
    // Read again under the write lock: another process opening the same
    // file may have added it meanwhile.
    if (!TRY(session_column_present(db))) TRY(db.exec("ALTER TABLE runtime_sessions ADD COLUMN last_indexed_at TEXT"));
    for (std::string_view mark : {std::string_view(session_index_screened_mark()), SESSION_INDEX_INJECTED_PARTS_MARK})
        TRY(db.execute("INSERT OR IGNORE INTO runtime_session_index_marks (name) SELECT ?1 "
                       "WHERE NOT EXISTS (SELECT 1 FROM runtime_session_turns)",
                       mark));
    return transaction.commit();
}

}  // namespace

Result<void> apply_migrations(storage::Connection& db) {
    // Counted for the start-up window: on the first activation after an
    // upgrade a version or a repair pass goes over every stored memory.
    constexpr int REPAIR_PASSES = 7;  // the steps after the versions, below
    step_progress::Report progress(MEMORY_SCHEMA_STEP, SCHEMA_VERSION_COUNT + REPAIR_PASSES);
    const auto step = [&](Result<void> done) -> Result<void> {
        TRY(std::move(done));
        progress.advance();
        return {};
    };
    TRY(db.exec(MIGRATION_LEDGER_SQL));
    bool version_4_needs_repair = false;
    for (int version = 1; version <= SCHEMA_VERSION_COUNT; ++version) {
        TRY(step(apply_version(db, version, version_4_needs_repair)));
    }
    TRY(step(ensure_session_index_parts(db)));
    TRY(step(repair_proof_authority(db)));
    TRY(step(db.exec(legacy_claim_table_sql())));
    TRY(step(stage_legacy_claim(db, version_4_needs_repair)));
    TRY(step(backfill_seal_provenance(db)));
    TRY(step(rescreen_cognition_texts(db)));
    return step(ensure_lookup_indexes(db));
}

}  // namespace talix::memory::ledger
