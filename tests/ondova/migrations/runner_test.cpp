// The migration runner against real database files: ledger, order,
// idempotence, drift, version 7's hand-over, rollback of failed steps, the
// ensure-column step and the legacy claim state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace talix::ondova::migrations::testing {
namespace runner_test {

std::vector<std::int64_t> versions_up_to(std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t v = 1; v <= last; ++v) out.push_back(v);
    return out;
}

using OndovaMigrationRunner = MigrationTest;

TEST_F(OndovaMigrationRunner, FreshDatabaseStopsBeforeVersion7WithoutTheAtRestMigration) {
    auto result = apply(*m_db, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AT_REST_MIGRATION_MISSING_SENTENCE);

    EXPECT_EQ(ledger_versions(), versions_up_to(6));
    for (const Migration& entry : MIGRATIONS.first(6)) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(text(fmt::format("SELECT checksum FROM ondova_schema_migrations WHERE version = {}", entry.version)),
                  current_checksum(entry));
    }
    const auto applied_at = text("SELECT applied_at FROM ondova_schema_migrations WHERE version = 1");
    ASSERT_TRUE(applied_at);
    EXPECT_EQ(applied_at->size(), 20u) << *applied_at;  // 2026-01-01T00:00:00Z
    EXPECT_EQ(applied_at->back(), 'Z');

    // Nothing of version 7 or 8 exists, and a second run stops at the same place.
    EXPECT_FALSE(table_exists("ondova_continuity_crypto_keys"));
    EXPECT_FALSE(table_exists("ondova_account_authority"));
    const auto before = schema_snapshot();
    auto again = apply(*m_db, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AT_REST_MIGRATION_MISSING_SENTENCE);
    EXPECT_EQ(schema_snapshot(), before);
    EXPECT_EQ(ledger_versions(), versions_up_to(6));
}

TEST_F(OndovaMigrationRunner, ReachesVersion22WithTheAtRestMigrationAndRerunsAsNoOp) {
    MinimalAtRest at_rest;
    auto result = apply(*m_db, &at_rest);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(ledger_versions(), versions_up_to(22));
    for (const Migration& entry : MIGRATIONS) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(text(fmt::format("SELECT checksum FROM ondova_schema_migrations WHERE version = {}", entry.version)),
                  current_checksum(entry));
    }
    EXPECT_EQ(at_rest.migrate_calls, 1);
    EXPECT_EQ(at_rest.verify_calls, 0);
    EXPECT_EQ(text("SELECT status FROM ondova_legacy_account_claims WHERE claim_id = 'legacy-v8'"), "no_data");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_legacy_account_claims"), 1);

    // A second run (as the second start-up caller does, on its own connection)
    // only reads and compares: same ledger rows, same schema, no SQL re-run.
    const auto rows = ledger_rows();
    const auto schema = schema_snapshot();
    const auto claim = text("SELECT updated_at || status FROM ondova_legacy_account_claims");
    auto other = open_again();
    auto rerun = apply(other, &at_rest);
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(at_rest.migrate_calls, 1);
    EXPECT_EQ(at_rest.verify_calls, 1);
    EXPECT_EQ(ledger_rows(), rows);
    EXPECT_EQ(schema_snapshot(), schema);
    EXPECT_EQ(text("SELECT updated_at || status FROM ondova_legacy_account_claims"), claim);
}

TEST_F(OndovaMigrationRunner, RecordedCompletedVersion7IsRecheckedAndItsFailureStopsTheRun) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    exec("UPDATE ondova_continuity_crypto_migration_state SET phase = 'verified'");
    exec("DELETE FROM ondova_schema_migrations WHERE version = 8");

    auto result = apply(*m_db, &at_rest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "continuity_crypto.migration_incomplete: continuity encryption requires repair before protected data "
              "can be used");
    EXPECT_EQ(at_rest.migrate_calls, 1);  // a recorded version 7 is never migrated again
    // Version 8 did not run again; the later versions keep their rows.
    auto expected = versions_up_to(22);
    expected.erase(expected.begin() + 7);
    EXPECT_EQ(ledger_versions(), expected);
}

TEST_F(OndovaMigrationRunner, RecordedChecksumsThatAreRefusedAsDrift) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    const std::string v3 = current_checksum(MIGRATIONS[2]);
    std::string v3_changed = v3;
    v3_changed[10] = v3_changed[10] == 'a' ? 'b' : 'a';
    std::string v3_upper = v3;
    for (char& c : v3_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::int64_t version;
        std::string recorded;
        std::string sentence;
    };
    const Case cases[] = {
        {"edited version 3", 3, v3_changed, "Ondova migration checksum drift for version 3 (pairing_trust_v1)"},
        {"upper-case copy", 3, v3_upper, "Ondova migration checksum drift for version 3 (pairing_trust_v1)"},
        {"foreign version 7", 7, std::string(64, '0'),
         "Ondova migration checksum drift for version 7 (continuity_at_rest_crypto)"},
        {"edited version 8", 8, std::string(64, 'f'), "Ondova migration checksum drift for version 8 (account_authority)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto original = ledger_rows();
        const std::string original_checksum = current_checksum(MIGRATIONS[c.version - 1]);
        exec(fmt::format("UPDATE ondova_schema_migrations SET checksum = '{}' WHERE version = {}", c.recorded,
                         c.version));
        // A later version with no row must not be looked at after the drift.
        if (c.version < 8) exec("DELETE FROM ondova_schema_migrations WHERE version = 8");
        const auto schema = schema_snapshot();

        auto result = apply(*m_db, &at_rest);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
        EXPECT_EQ(schema_snapshot(), schema);
        if (c.version < 8) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 8"), 0);
        }

        // Put the ledger back for the next case.
        exec(fmt::format("UPDATE ondova_schema_migrations SET checksum = '{}' WHERE version = {}", original_checksum,
                         c.version));
        if (c.version < 8) {
            // Version 8's own time: the last row's would differ whenever the
            // first run's versions straddled a second.
            const auto v8 = std::ranges::find_if(original, [](const std::string& row) { return row.starts_with("8|"); });
            ASSERT_NE(v8, original.end());
            exec(fmt::format(
                "INSERT INTO ondova_schema_migrations (version, checksum, applied_at) VALUES (8, '{}', '{}')",
                current_checksum(MIGRATIONS[7]), v8->substr(v8->rfind('|') + 1)));
        }
        ASSERT_EQ(ledger_rows(), original);
    }
    EXPECT_EQ(at_rest.migrate_calls, 1);
}

TEST_F(OndovaMigrationRunner, CarriageReturnFormChecksumIsAccepted) {
    ASSERT_FALSE(apply(*m_db, nullptr));
    std::string crlf;
    for (char c : MIGRATIONS[3].sql) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    exec(fmt::format("UPDATE ondova_schema_migrations SET checksum = '{}' WHERE version = 4",
                     checksum_with_sql(MIGRATIONS[3], crlf)));
    const auto rows = ledger_rows();
    auto result = apply(*m_db, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AT_REST_MIGRATION_MISSING_SENTENCE);  // got past version 4
    EXPECT_EQ(ledger_rows(), rows);
}

TEST_F(OndovaMigrationRunner, SupersededVersion7RowIsDeletedAndVersion7RunsAgain) {
    ASSERT_FALSE(apply(*m_db, nullptr));
    const std::string plant = fmt::format(
        "INSERT INTO ondova_schema_migrations (version, checksum, applied_at) VALUES (7, '{}', "
        "'2025-01-01T00:00:00Z')",
        SUPERSEDED_V7_CHECKSUM);
    exec(plant);

    // Without the at-rest migration the superseded row is left alone.
    auto refused = apply(*m_db, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AT_REST_MIGRATION_MISSING_SENTENCE);
    EXPECT_EQ(text("SELECT checksum FROM ondova_schema_migrations WHERE version = 7"), SUPERSEDED_V7_CHECKSUM);

    MinimalAtRest at_rest;
    auto result = apply(*m_db, &at_rest);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(at_rest.migrate_calls, 1);
    EXPECT_EQ(at_rest.verify_calls, 0);
    EXPECT_EQ(text("SELECT checksum FROM ondova_schema_migrations WHERE version = 7"), current_checksum(MIGRATIONS[6]));
    EXPECT_EQ(ledger_versions(), versions_up_to(22));
}

TEST_F(OndovaMigrationRunner, FailingAtRestMigrationStopsTheRunAndLeavesVersion7Unrecorded) {
    MinimalAtRest failing;
    failing.fail_while_staging = true;
    auto result = apply(*m_db, &failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), MinimalAtRest::STAGING_FAILURE);  // passed on unchanged

    // The staging transaction rolled back: none of version 7's schema exists,
    // the projection tables gained no column, and version 8 never ran.
    EXPECT_EQ(ledger_versions(), versions_up_to(6));
    EXPECT_FALSE(table_exists("ondova_continuity_crypto_keys"));
    EXPECT_FALSE(table_exists("ondova_continuity_crypto_migration_state"));
    const auto participants = columns("ondova_continuity_conversation_participants");
    EXPECT_EQ(participants, (std::vector<std::string>{"conversation_id", "participant_id", "participant_json",
                                                      "tombstone", "updated_at"}));
    EXPECT_FALSE(table_exists("ondova_account_authority"));
    EXPECT_FALSE(table_exists("ondova_legacy_account_claims"));

    // The next start retries version 7 from the beginning and goes on.
    MinimalAtRest working;
    auto retried = apply(*m_db, &working);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(ledger_versions(), versions_up_to(22));
}

TEST_F(OndovaMigrationRunner, AtRestMigrationThatSkipsTheLedgerRowIsNotTrusted) {
    // Regression guard: version 8 must never run on top of a version 7 that
    // reported success without recording itself.
    MinimalAtRest broken;
    broken.skip_ledger_row = true;
    auto result = apply(*m_db, &broken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Ondova migration 7 (continuity_at_rest_crypto) reported success without recording itself in the "
              "migration ledger");
    EXPECT_EQ(ledger_versions(), versions_up_to(6));
    EXPECT_FALSE(table_exists("ondova_account_authority"));
}

TEST_F(OndovaMigrationRunner, GapsAreFilledInOrderAndUnknownLaterVersionsLeftAlone) {
    ASSERT_FALSE(apply(*m_db, nullptr));
    exec("DELETE FROM ondova_schema_migrations WHERE version = 4");
    exec("INSERT INTO ondova_schema_migrations (version, checksum, applied_at) VALUES (40, 'later', "
         "'2030-01-01T00:00:00Z')");
    auto result = apply(*m_db, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AT_REST_MIGRATION_MISSING_SENTENCE);
    EXPECT_EQ(text("SELECT checksum FROM ondova_schema_migrations WHERE version = 4"), current_checksum(MIGRATIONS[3]));
    EXPECT_EQ(text("SELECT checksum FROM ondova_schema_migrations WHERE version = 40"), "later");
}

TEST_F(OndovaMigrationRunner, FailedOrdinaryStepRollsBackWholeAndRecordsNothing) {
    ASSERT_TRUE(create_ledger(*m_db));
    constexpr std::array<EnsureColumn, 2> steps = {{
        {"step_table", "added", "ALTER TABLE step_table ADD COLUMN added TEXT"},
        {"missing_table", "c", "ALTER TABLE missing_table ADD COLUMN c TEXT"},
    }};
    const Migration good{100, "good_step", "CREATE TABLE good_table (x);", {}};
    const Migration bad{101, "bad_step", "CREATE TABLE step_table (x); INSERT INTO step_table VALUES (1);", steps};
    const Migration after{102, "after_step", "CREATE TABLE after_table (x);", {}};
    const std::array<Migration, 3> entries = {good, bad, after};

    auto result = apply_all(*m_db, entries);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to add missing_table.c: no such table: missing_table");
    EXPECT_TRUE(table_exists("good_table"));
    EXPECT_FALSE(table_exists("step_table"));   // its SQL and first ensure column rolled back
    EXPECT_FALSE(table_exists("after_table"));  // the run stopped at the failing entry
    EXPECT_EQ(ledger_versions(), (std::vector<std::int64_t>{100}));
    EXPECT_TRUE(m_db->is_autocommit());

    const Migration bad_sql{103, "bad_sql", "CREATE TABLE half (x); CREATE TABLE broken (", {}};
    auto sql_failure = apply_all(*m_db, std::span(&bad_sql, 1));
    ASSERT_FALSE(sql_failure);
    EXPECT_EQ(sql_failure.error().rfind("Unable to apply Ondova migration 103 (bad_sql): ", 0), 0u)
        << sql_failure.error();
    EXPECT_FALSE(table_exists("half"));

    // The ledger row's primary key stops a version recorded meanwhile by
    // another connection; the step's SQL is rolled back with it.
    const Migration racing{104, "racing", "CREATE TABLE racing_table (x);", {}};
    exec("CREATE TRIGGER record_first BEFORE INSERT ON ondova_schema_migrations WHEN NEW.version = 104 "
         "BEGIN INSERT OR IGNORE INTO ondova_schema_migrations VALUES (104, 'other', 'x'); END");
    auto raced = apply_all(*m_db, std::span(&racing, 1));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().rfind("Unable to record Ondova migration 104: ", 0), 0u) << raced.error();
    EXPECT_FALSE(table_exists("racing_table"));
}

TEST_F(OndovaMigrationRunner, LockedDatabaseFailsAtBegin) {
    ASSERT_TRUE(create_ledger(*m_db));
    auto holder = open_again();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(m_db->set_busy_timeout(0));
    auto result = apply_all(*m_db, MIGRATIONS.first(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to begin Ondova migration 1: database is locked");
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    EXPECT_TRUE(apply_all(*m_db, MIGRATIONS.first(1)));
}

TEST_F(OndovaMigrationRunner, LedgerThatCannotBeReadOrCreated) {
    exec("CREATE VIEW ondova_schema_migrations AS SELECT 1 AS version");
    auto result = apply_all(*m_db, MIGRATIONS.first(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to read Ondova migration ledger: no such column: checksum");

    auto other = open_again();
    ASSERT_TRUE(other.set_busy_timeout(0));
    exec("DROP VIEW ondova_schema_migrations");
    exec("BEGIN IMMEDIATE");
    auto created = create_ledger(other);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Unable to initialize Ondova migration ledger: database is locked");
    exec("ROLLBACK");
}

TEST_F(OndovaMigrationRunner, EnsureColumnComparesNamesExactly) {
    exec("CREATE TABLE t (Name TEXT, existing TEXT)");
    struct Case {
        const char* what;
        EnsureColumn entry;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        // The statement would fail if it ran: proof that nothing is executed.
        {"existing column runs nothing", {"t", "existing", "ALTER TABLE no_such ADD COLUMN x TEXT"}, ""},
        {"missing column is added", {"t", "fresh", "ALTER TABLE t ADD COLUMN fresh TEXT NOT NULL DEFAULT ''"}, ""},
        {"case differs so the statement runs",
         {"t", "name", "ALTER TABLE t ADD COLUMN name TEXT"},
         "Unable to add t.name: duplicate column name: name"},
        {"missing table", {"gone", "c", "ALTER TABLE gone ADD COLUMN c TEXT"}, "Unable to add gone.c: no such table: gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = ensure_column(*m_db, c.entry);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
    EXPECT_EQ(columns("t"), (std::vector<std::string>{"Name", "existing", "fresh"}));

    // A listing that cannot even be prepared returns SQLite's text alone.
    auto listing = ensure_column(*m_db, {"t(", "c", "ALTER TABLE t ADD COLUMN c TEXT"});
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "near \"(\": syntax error");
}

TEST_F(OndovaMigrationRunner, Version2AddsPairingSecretColumnsToOlderDatabases) {
    // A pairing-session table from before the secret columns existed.
    exec("CREATE TABLE ondova_pairing_sessions (id TEXT PRIMARY KEY, status TEXT NOT NULL, token_hash TEXT NOT NULL,"
         " nonce_hash TEXT NOT NULL, server_url TEXT NOT NULL, localhost_url TEXT NOT NULL, emulator_url TEXT NOT NULL,"
         " lan_urls_json TEXT NOT NULL DEFAULT '[]', routes_json TEXT NOT NULL DEFAULT '{}', expires_at TEXT NOT NULL,"
         " paired_device_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    exec("INSERT INTO ondova_pairing_sessions (id, status, token_hash, nonce_hash, server_url, localhost_url,"
         " emulator_url, expires_at, created_at, updated_at) VALUES ('old', 'paired', 'th', 'nh', 's', 'l', 'e', 'x',"
         " 'c', '2025-01-01T00:00:00Z')");
    ASSERT_TRUE(create_ledger(*m_db));
    auto result = apply_all(*m_db, MIGRATIONS.first(2));
    ASSERT_TRUE(result) << result.error();
    const auto names = columns("ondova_pairing_sessions");
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(names.end() - 3, names.end())),
              (std::vector<std::string>{"setup_code", "nonce", "token"}));
    EXPECT_EQ(text("SELECT setup_code || '|' || nonce || '|' || token FROM ondova_pairing_sessions"), "||");
}

TEST_F(OndovaMigrationRunner, Version2ChangesNothingOnADatabaseThatVersion1Created) {
    ASSERT_TRUE(create_ledger(*m_db));
    ASSERT_TRUE(apply_all(*m_db, MIGRATIONS.first(1)));
    const auto before = schema_snapshot();
    auto result = apply_all(*m_db, MIGRATIONS.first(2));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(schema_snapshot(), before);
    EXPECT_EQ(ledger_versions(), versions_up_to(2));
}

TEST_F(OndovaMigrationRunner, TableColumnsRefusesUnsafeNames) {
    exec("CREATE TABLE real_table (b TEXT, a INTEGER, c BLOB)");
    EXPECT_EQ(columns("real_table"), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(columns("no_such_table"), std::vector<std::string>{});
    for (const char* name : {"", "real-table", "real table", "real'table", "real_table;", "t\"", "\xc3\xa9t"}) {
        SCOPED_TRACE(name);
        auto result = sqlite_table_columns(*m_db, name);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Ondova legacy claim schema requires explicit repair");
    }
}

TEST_F(OndovaMigrationRunner, LegacyClaimStateIsPendingForLegacyRowsAndNeverRewritten) {
    migrate_to_v7();
    exec("INSERT INTO ondova_continuity_messages (message_id, conversation_id, stream_sequence, occurred_at,"
         " metadata_json, revision, updated_at) VALUES ('m1', 'c1', 1, 't', '{}', 1, 't')");
    exec("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at)"
         " VALUES ('default', 'signed_in', 7, '', 1, '2026-02-03T04:05:06Z')");
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    EXPECT_EQ(text("SELECT status || '|' || claimable_account_ref || '|' || claimed_row_count ||"
                   " COALESCE(claimed_account_ref, '-') FROM ondova_legacy_account_claims"),
              "pending|account.7|0-");

    // An existing claim row is not touched, whatever its status.
    exec("UPDATE ondova_legacy_account_claims SET status = 'complete', updated_at = 'kept'");
    ASSERT_TRUE(initialize_legacy_account_claim_state(*m_db));
    EXPECT_EQ(text("SELECT status || '|' || updated_at FROM ondova_legacy_account_claims"), "complete|kept");
}

TEST_F(OndovaMigrationRunner, LegacyClaimStateFailsWhenAnInventoriedTableIsMissing) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    exec("DROP TABLE ondova_legacy_account_claims");
    exec("DROP TABLE ondova_continuity_tool_cards_legacy_v8");
    auto result = apply(*m_db, &at_rest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Unable to inventory Ondova legacy user data in ondova_continuity_tool_cards_legacy_v8: no such table: "
              "ondova_continuity_tool_cards_legacy_v8");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_legacy_account_claims"), 0);
}

// The lookup indexes made after the versioned steps are the ones the hot
// statements find their rows through, made again harmlessly on every run:
// the signed requests' retention DELETE, the Velmarr repair's read after
// every push, the background sync's questions whether an outbox item is
// still on its way and whether a phone is behind on a desktop stream, and the
// companion's latest event time after every push, and every pull's read of
// the conflicts after the phone's mark, none a scan of its table, a walk
// over every row of the account nor a sort of them.
TEST_F(OndovaMigrationRunner, LookupIndexesServeTheRetentionTheVelmarrRepairAndThePendingCheck) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    for (int run = 0; run < 2; ++run) {
        auto made = ensure_lookup_indexes(*m_db);
        ASSERT_TRUE(made) << made.error();
    }
    const struct {
        const char* statement;
        const char* index;
        bool ordered = false;  // the index gives the order too
    } cases[] = {
        {"DELETE FROM ondova_session_requests WHERE owner_account_ref = 'account.1' AND "
         "julianday(accepted_at) < julianday('now', '-1 day')",
         "idx_session_requests_owner_accepted_day"},
        {"SELECT event_id, revision, source_device_id, envelope_json FROM ondova_continuity_ledger "
         "WHERE owner_account_ref = 'account.1' AND entity_type = 'velmarr' AND origin_product = 'ondova' "
         "AND source_device_id = 'device.phone' AND received_at >= '2026-01-01T00:00:00Z' "
         "ORDER BY received_at, stream_sequence, event_id",
         "idx_continuity_ledger_owner_type_device_received"},
        {"SELECT EXISTS(SELECT 1 FROM ondova_continuity_receipts WHERE owner_account_ref = 'account.1' AND "
         "kind = 'desktop-outbox' AND status IN ('queued', 'pending', 'sending', 'retryable'))",
         "idx_continuity_receipts_owner_kind_status"},
        {"SELECT MAX(stream_sequence) FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND "
         "origin_product = 'talix' AND stream_id = 'stream.projects.account.1'",
         "idx_continuity_ledger_owner_origin_stream_sequence"},
        {"SELECT MIN(stream_id) FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND "
         "origin_product = 'talix' AND stream_id > 'stream.memory.account.1'",
         "idx_continuity_ledger_owner_origin_stream_sequence"},
        {"SELECT MAX(occurred_at) FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1'",
         "idx_continuity_ledger_owner_occurred"},
        // Regression: the pull's read of the conflicts after the phone's mark
        // sorted every conflict of the account in a temporary tree.
        {"SELECT conflict_id, revision, detail_json, created_at FROM ondova_continuity_conflicts WHERE "
         "owner_account_ref = 'account.1' AND created_at >= '2026-01-01T00:00:00Z' ORDER BY created_at ASC, "
         "conflict_id ASC LIMIT 5",
         "idx_continuity_conflicts_owner_created", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string steps = query_plan(c.statement);
        EXPECT_NE(steps.find(c.index), std::string::npos) << steps;
        EXPECT_EQ(steps.find("SCAN ondova"), std::string::npos) << steps;
        if (c.ordered) EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
    }
}

// Every index of the ledger, the entity table and the message projection is
// the one a statement the code runs finds its rows through; an index no plan
// takes is only a copy of every event written and stored. The ledger's
// second position index, the same columns as its unique one, is gone after
// the lookup indexes are made.
TEST_F(OndovaMigrationRunner, EveryIndexOfTheLedgerEntitiesAndMessagesServesAStatement) {
    MinimalAtRest at_rest;
    ASSERT_TRUE(apply(*m_db, &at_rest));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_continuity_ledger_owner_stream_sequence'"),
              1);
    ASSERT_TRUE(ensure_lookup_indexes(*m_db));
    const struct {
        const char* statement;
        const char* index;
    } cases[] = {
        {"SELECT content_hash FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND event_id = 'e'",
         "ux_continuity_ledger_owner_1"},
        {"SELECT event_id, entity_type, revision, source_device_id, envelope_json, stream_sequence, occurred_at "
         "FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND stream_id = 's' AND "
         "stream_sequence > 7 ORDER BY stream_sequence ASC, occurred_at ASC, event_id ASC LIMIT 51",
         "ux_continuity_ledger_owner_2"},
        {"SELECT MIN(stream_sequence) FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND "
         "stream_id = 's'",
         "ux_continuity_ledger_owner_2"},
        {"SELECT stream_id FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND entity_id = 'c' "
         "ORDER BY revision DESC, hlc_wall_time DESC, event_id DESC LIMIT 1",
         "idx_continuity_ledger_owner_entity"},
        {"SELECT event_id, revision, source_device_id, envelope_json FROM ondova_continuity_ledger "
         "WHERE owner_account_ref = 'account.1' AND entity_type = 'velmarr' AND origin_product = 'ondova' "
         "AND source_device_id = 'device.phone' AND received_at >= '2026-01-01T00:00:00Z' "
         "ORDER BY received_at, stream_sequence, event_id",
         "idx_continuity_ledger_owner_type_device_received"},
        {"SELECT MAX(stream_sequence) FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1' AND "
         "origin_product = 'talix' AND stream_id = 'stream.projects.account.1'",
         "idx_continuity_ledger_owner_origin_stream_sequence"},
        {"SELECT MAX(occurred_at) FROM ondova_continuity_ledger WHERE owner_account_ref = 'account.1'",
         "idx_continuity_ledger_owner_occurred"},
        {"SELECT revision, payload_json FROM ondova_continuity_entities WHERE owner_account_ref = 'account.1' AND "
         "entity_id = 'e'",
         "ux_continuity_entities_owner_1"},
        {"SELECT protected_json FROM ondova_continuity_messages WHERE owner_account_ref = 'account.1' AND "
         "message_id = 'm'",
         "ux_continuity_messages_owner_1"},
        {"SELECT message_id, occurred_at, revision, protected_json FROM ondova_continuity_messages "
         "WHERE owner_account_ref = 'account.1' AND conversation_id = 'c' AND tombstone = 0 "
         "ORDER BY stream_sequence DESC, occurred_at DESC, message_id DESC LIMIT 1",
         "idx_continuity_messages_owner_conversation_order"},
    };
    std::set<std::string> served;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const std::string steps = query_plan(c.statement);
        EXPECT_NE(steps.find(std::string("INDEX ") + c.index), std::string::npos) << steps;
        served.insert(c.index);
    }
    const auto indexes = m_db->query_all(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('ondova_continuity_ledger', "
        "'ondova_continuity_entities', 'ondova_continuity_messages') ORDER BY name",
        [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(indexes) << indexes.error();
    EXPECT_EQ(std::set<std::string>(indexes->begin(), indexes->end()), served);
}

}  // namespace runner_test
}  // namespace talix::ondova::migrations::testing
