#include "ondova/migrations/runner.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>
#include <ctime>

#include <fmt/format.h>

#include "base/step_progress.h"
#include "storage/sqlite.h"

namespace talix::ondova::migrations {

namespace {

using storage::Connection;
using storage::Statement;
using storage::Transaction;

// UTC now as RFC 3339 with whole seconds and a trailing "Z".
std::string now_rfc3339() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::array<char, 32> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(buffer.data(), length);
}

// The tables whose `_legacy_v8` copies may hold user data left behind by
// version 8, in the order they are inventoried.
constexpr std::array<std::string_view, 20> LEGACY_INVENTORY_TABLES = {
    "ondova_imported_agents",
    "ondova_talix_node_summary",
    "ondova_talix_node_events",
    "ondova_talix_node_nodes",
    "ondova_talix_node_edges",
    "ondova_export_receipts",
    "ondova_continuity_ledger",
    "ondova_continuity_blob_manifests",
    "ondova_continuity_conflicts",
    "ondova_continuity_receipts",
    "ondova_continuity_entities",
    "ondova_continuity_contacts_agents",
    "ondova_continuity_conversations",
    "ondova_continuity_conversation_participants",
    "ondova_continuity_messages",
    "ondova_continuity_rich_message_blocks",
    "ondova_continuity_tool_cards",
    "ondova_continuity_active_thinking_cards",
    "ondova_continuity_attachments",
    "ondova_continuity_receipt_projection",
};

Result<std::vector<std::string>> read_column_names(Statement& statement) {
    return statement.query_all([](const Statement& row) { return row.column_text(1); });
}

Result<void> apply_one(Connection& db, const Migration& entry) {
    const std::string checksum = current_checksum(entry);
    auto recorded = recorded_checksum(db, entry.version);
    if (!recorded) return fail("Unable to read Ondova migration ledger: " + recorded.error());
    if (*recorded) {
        if (checksum_matches(**recorded, entry)) return {};
        return fail(fmt::format("Ondova migration checksum drift for version {} ({})", entry.version, entry.name));
    }

    // The ledger is not read again inside the transaction: a connection that
    // recorded the version meanwhile makes this step fail on the ledger row's
    // primary key, and the transaction is rolled back.
    auto transaction = Transaction::begin(db);
    if (!transaction)
        return fail(fmt::format("Unable to begin Ondova migration {}: {}", entry.version, transaction.error()));
    // From here on every early return rolls back (the Transaction's destructor).
    if (!entry.sql.empty()) {
        if (auto done = db.exec(entry.sql); !done)
            return fail(fmt::format("Unable to apply Ondova migration {} ({}): {}", entry.version, entry.name,
                                    done.error()));
    }
    for (const EnsureColumn& column : entry.ensure_columns) TRY(ensure_column(db, column));
    if (auto done = record_applied_version(db, entry.version, checksum); !done)
        return fail(fmt::format("Unable to record Ondova migration {}: {}", entry.version, done.error()));
    // A failed COMMIT is rolled back by the Transaction before it returns.
    if (auto done = transaction->commit(); !done)
        return fail(fmt::format("Unable to commit Ondova migration {}: {}", entry.version, done.error()));
    return {};
}

Result<void> apply_at_rest_crypto(Connection& db, const Migration& entry, AtRestCryptoMigration* at_rest) {
    const std::string checksum = current_checksum(entry);
    auto recorded = recorded_checksum(db, entry.version);
    if (!recorded) return fail(std::string(STORAGE_UNAVAILABLE_SENTENCE));

    const bool completed = recorded->has_value() && checksum_matches(**recorded, entry);
    const bool superseded = recorded->has_value() && !completed && **recorded == SUPERSEDED_V7_CHECKSUM;
    if (recorded->has_value() && !completed && !superseded)
        return fail(fmt::format("Ondova migration checksum drift for version {} ({})", entry.version, entry.name));
    // Refused before anything is written, the superseded row included.
    if (at_rest == nullptr) return fail(std::string(AT_REST_MIGRATION_MISSING_SENTENCE));

    if (completed) return at_rest->verify_completed(db);

    if (superseded) {
        auto deleted = db.execute("DELETE FROM ondova_schema_migrations WHERE version = ?1 AND checksum = ?2",
                                  entry.version, SUPERSEDED_V7_CHECKSUM);
        if (!deleted) return fail(std::string(STORAGE_UNAVAILABLE_SENTENCE));
    }
    TRY(at_rest->migrate(db, entry, checksum));

    // Version 8 and later rest on a finished version 7: a migration that
    // reports success without having recorded it is refused, not trusted.
    auto after = recorded_checksum(db, entry.version);
    if (!after) return fail(std::string(STORAGE_UNAVAILABLE_SENTENCE));
    if (!after->has_value() || !checksum_matches(**after, entry))
        return fail(fmt::format(
            "Ondova migration {} ({}) reported success without recording itself in the migration ledger",
            entry.version, entry.name));
    return {};
}

}  // namespace

Result<void> create_ledger(Connection& db) {
    auto created = db.exec(
        "CREATE TABLE IF NOT EXISTS ondova_schema_migrations (\n"
        "    version INTEGER PRIMARY KEY,\n"
        "    checksum TEXT NOT NULL,\n"
        "    applied_at TEXT NOT NULL\n"
        ");");
    if (!created) return fail("Unable to initialize Ondova migration ledger: " + created.error());
    return {};
}

Result<std::optional<std::string>> recorded_checksum(Connection& db, std::int64_t version) {
    return db.query_one("SELECT checksum FROM ondova_schema_migrations WHERE version = ?1",
                        [](const Statement& row) { return row.column_text(0); }, version);
}

Result<void> record_applied_version(Connection& db, std::int64_t version, std::string_view checksum) {
    return db.execute("INSERT INTO ondova_schema_migrations (version, checksum, applied_at) VALUES (?1, ?2, ?3)",
                      version, checksum, now_rfc3339());
}

Result<void> ensure_column(Connection& db, const EnsureColumn& entry) {
    // The table name comes from the static migration table, never from input.
    auto statement = TRY(db.prepare(fmt::format("PRAGMA table_info({})", entry.table)));
    const auto names = TRY(read_column_names(statement));
    for (const std::string& name : names)
        if (name == entry.column) return {};
    if (auto added = db.exec(entry.statement); !added)
        return fail(fmt::format("Unable to add {}.{}: {}", entry.table, entry.column, added.error()));
    return {};
}

Result<std::vector<std::string>> sqlite_table_columns(Connection& db, std::string_view table) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (table.empty()) return fail("Ondova legacy claim schema requires explicit repair");
    for (char c : table)
        if (!allowed(c)) return fail("Ondova legacy claim schema requires explicit repair");

    auto statement = db.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!statement) return fail("Unable to inspect Ondova legacy claim schema: " + statement.error());
    auto names = read_column_names(*statement);
    if (!names) return fail("Unable to collect Ondova legacy claim schema: " + names.error());
    return names;
}

Result<void> apply_all(Connection& db, std::span<const Migration> entries) {
    for (const Migration& entry : entries) TRY(apply_one(db, entry));
    return {};
}

Result<void> initialize_legacy_account_claim_state(Connection& db) {
    auto created = db.exec(
        "CREATE TABLE IF NOT EXISTS ondova_legacy_account_claims (\n"
        "    claim_id TEXT PRIMARY KEY CHECK (claim_id = 'legacy-v8'),\n"
        "    claimable_account_ref TEXT,\n"
        "    claimed_account_ref TEXT,\n"
        "    status TEXT NOT NULL CHECK (status IN ('pending', 'importing', 'complete', 'no_data', "
        "'repair_required')),\n"
        "    claimed_row_count INTEGER NOT NULL DEFAULT 0,\n"
        "    receipt_hash TEXT,\n"
        "    started_at TEXT,\n"
        "    completed_at TEXT,\n"
        "    updated_at TEXT NOT NULL\n"
        ");");
    if (!created) return fail("Unable to initialize Ondova legacy claim state: " + created.error());

    auto claimable = db.query_one(
        "SELECT active_account_ref FROM ondova_account_authority WHERE id = 'default' AND transition_state = "
        "'active'",
        [](const Statement& row) { return row.column_optional_text(0); });
    if (!claimable) return fail("Unable to read Ondova legacy claim authority: " + claimable.error());
    std::optional<std::string> claimable_account;
    if (claimable->has_value()) claimable_account = **claimable;

    std::int64_t total = 0;
    for (std::string_view table : LEGACY_INVENTORY_TABLES) {
        auto count = db.query_one(fmt::format("SELECT COUNT(*) FROM {}_legacy_v8", table),
                                  [](const Statement& row) { return row.column_int64(0); });
        if (!count)
            return fail(fmt::format("Unable to inventory Ondova legacy user data in {}_legacy_v8: {}", table,
                                    count.error()));
        total += count->value_or(0);
    }

    auto staged = db.execute(
        "INSERT OR IGNORE INTO ondova_legacy_account_claims (claim_id, claimable_account_ref, "
        "claimed_account_ref, status, claimed_row_count, receipt_hash, started_at, completed_at, updated_at) "
        "VALUES ('legacy-v8', ?1, NULL, ?2, 0, NULL, NULL, NULL, ?3)",
        claimable_account, std::string_view(total == 0 ? "no_data" : "pending"), now_rfc3339());
    if (!staged) return fail("Unable to stage Ondova legacy user data: " + staged.error());
    return {};
}

Result<void> apply(Connection& db, AtRestCryptoMigration* at_rest) {
    TRY(create_ledger(db));
    for (const Migration& entry : MIGRATIONS) {
        if (entry.version == AT_REST_CRYPTO_VERSION) {
            TRY(apply_at_rest_crypto(db, entry, at_rest));
        } else if (entry.version == ACCOUNT_BOUND_CRYPTO_VERSION) {
            // Version 7 refused a null step already; this keeps the call safe.
            if (at_rest == nullptr) return fail(std::string(AT_REST_MIGRATION_MISSING_SENTENCE));
            TRY(at_rest->apply_account_bound_crypto_v9(db, entry));
        } else {
            TRY(apply_one(db, entry));
        }
        if (entry.version == ACCOUNT_AUTHORITY_VERSION) TRY(initialize_legacy_account_claim_state(db));
    }
    return {};
}

namespace {

struct LookupIndex {
    std::string_view name;
    std::string_view create;
};

constexpr std::array<LookupIndex, 7> LOOKUP_INDEXES = {{
    {"idx_session_requests_owner_accepted_day",
     "CREATE INDEX IF NOT EXISTS idx_session_requests_owner_accepted_day"
     " ON ondova_session_requests (owner_account_ref, julianday(accepted_at))"},
    {"idx_continuity_receipts_owner_kind_request",
     "CREATE INDEX IF NOT EXISTS idx_continuity_receipts_owner_kind_request"
     " ON ondova_continuity_receipts (owner_account_ref, kind, request_id)"},
    {"idx_continuity_receipts_owner_kind_status",
     "CREATE INDEX IF NOT EXISTS idx_continuity_receipts_owner_kind_status"
     " ON ondova_continuity_receipts (owner_account_ref, kind, status)"},
    {"idx_continuity_ledger_owner_origin_stream_sequence",
     "CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_origin_stream_sequence"
     " ON ondova_continuity_ledger (owner_account_ref, origin_product, stream_id, stream_sequence)"},
    {"idx_continuity_ledger_owner_type_device_received",
     "CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_type_device_received"
     " ON ondova_continuity_ledger (owner_account_ref, entity_type, origin_product, source_device_id, received_at)"},
    // The account's latest event time (the companion's tray and status
    // after every accepted push) is one index step, not a pass over every
    // row of the account.
    {"idx_continuity_ledger_owner_occurred",
     "CREATE INDEX IF NOT EXISTS idx_continuity_ledger_owner_occurred"
     " ON ondova_continuity_ledger (owner_account_ref, occurred_at)"},
    // Every pull reads the account's conflicts after what the phone was
    // given, oldest first: an index step over the rows it returns, not a
    // sort of every conflict of the account (a stream reset can leave one
    // per record).
    {"idx_continuity_conflicts_owner_created",
     "CREATE INDEX IF NOT EXISTS idx_continuity_conflicts_owner_created"
     " ON ondova_continuity_conflicts (owner_account_ref, created_at, conflict_id)"},
}};

}  // namespace

Result<void> ensure_lookup_indexes(Connection& db) {
    const auto present = db.query_all("SELECT name FROM sqlite_master WHERE type = 'index'",
                                      [](const Statement& row) { return row.column_text(0); });
    if (!present) return fail("Unable to create Ondova lookup indexes: " + present.error());
    std::vector<std::string_view> missing;
    for (const LookupIndex& index : LOOKUP_INDEXES)
        if (std::ranges::find(*present, index.name) == present->end()) missing.push_back(index.create);
    // An index made over the rows an earlier build stored reads every one of
    // them (a few tenths of a second each for a ledger of 240,000 events,
    // more on a slow disk): the start-up window counts them as they are made.
    step_progress::Report progress(LOOKUP_INDEX_STEP, missing.size());
    // Each statement stands alone: one made before a crash stays, and the
    // next initialisation makes the others.
    for (const std::string_view create : missing) {
        if (auto created = db.exec(create); !created)
            return fail("Unable to create Ondova lookup indexes: " + created.error());
        progress.advance();
    }
    // The same columns in the same order as the unique position index
    // ux_continuity_ledger_owner_2, which serves every statement this one
    // could: a second copy of every ledger row's position, written with
    // every event and read by no plan.
    if (auto dropped = db.exec("DROP INDEX IF EXISTS idx_continuity_ledger_owner_stream_sequence"); !dropped)
        return fail("Unable to create Ondova lookup indexes: " + dropped.error());
    return {};
}

}  // namespace talix::ondova::migrations
