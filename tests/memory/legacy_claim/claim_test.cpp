// The authenticated legacy claim over real database files: a shared
// workspace database laid out as an older program left it, staged by the
// workspace migrations, claimed end to end into an account's own store, and
// the claim's state machine with its refusals.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.h"
#include "memory/ledger/migrations.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/schema.h"
#include "memory/legacy_claim/claim.h"
#include "memory/migrations.h"
#include "memory/types/rules.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::memory::legacy_claim {
namespace claim_test {

using ledger::MemoryStore;

class LegacyClaimTest : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("memory-claim");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }

    std::string shared() const { return m_dir->file("talix.db"); }
    std::string account() const { return m_dir->file("account.db"); }

    static void exec(storage::Connection& db, const std::string& sql) {
        auto done = db.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // The shared database as a program of schema version 2 left it, with
    // legacy records, then the workspace migrations run over it, with
    // `signed_in`/`account_id` in the sign-in table.
    void legacy_workspace(const std::string& account_row) {
        auto opened = storage::Connection::open(shared());
        ASSERT_TRUE(opened) << opened.error();
        storage::Connection db = std::move(*opened);
        ASSERT_TRUE(db.apply_recipe());
        exec(db, std::string(ledger::MIGRATION_LEDGER_SQL));
        for (int version = 1; version <= 2; ++version) {
            exec(db, std::string(ledger::schema_text(version)));
            ASSERT_TRUE(db.execute("INSERT INTO memory_schema_migrations VALUES (?1, ?2, 'then')", version,
                                   ledger::schema_checksum(ledger::schema_text(version))));
        }
        const auto insert = [&](const std::string& id, const std::string& classification, int tombstone,
                                const std::string& provenance) {
            ASSERT_TRUE(db.execute(
                "INSERT INTO memory_records (" + std::string(ledger::RECORD_COLUMNS) +
                    ") VALUES (?1, 'fact', 'Legacy ' || ?1, 'body', '{\"k\":1}', '[\"old\"]', '[]', NULL, NULL, ?4,"
                    " 0.5, NULL, 'active', NULL, 2, ?3, '2024-01-01T00:00:00Z', 0, 'device.desk', 'device.desk',"
                    " 'Legacy Event ' || ?1, 'hash.' || ?1, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', ?2)",
                id, classification, tombstone, provenance));
        };
        const std::string agent_provenance =
            R"({"sourceKind":"Desktop Chat","sourceId":" ","originAgentId":"agent.writer",)"
            R"("originDeviceId":"device.desk","capturedAt":"2024-01-01T00:00:00Z","evidenceRefs":["ev.1"]})";
        insert("memory.b", "standard", 0, agent_provenance);
        insert("memory.a", "standard", 1, R"({"sourceKind":"chat","sourceId":"source.legacy",)"
                                          R"("originAgentId":"agent.writer","originDeviceId":"device.desk",)"
                                          R"("capturedAt":"2024-01-01T00:00:00Z","evidenceRefs":[]})");
        insert("memory.noagent", "standard", 0, R"({"sourceKind":"chat","originDeviceId":"device.desk",)"
                                                R"("capturedAt":"2024-01-01T00:00:00Z"})");
        insert("memory.private", "sensitive", 0, agent_provenance);
        exec(db, "CREATE TABLE account_state (id TEXT PRIMARY KEY, signed_in INTEGER NOT NULL, account_id INTEGER)");
        exec(db, "INSERT INTO account_state VALUES ('default', " + account_row + ")");
        auto migrated = memory::migrations::apply(db);
        ASSERT_TRUE(migrated) << migrated.error();
    }

    std::string claim_row(MemoryStore& store) {
        auto row = store.connection().query_one(
            "SELECT COALESCE(claimable_account_ref, 'null') || '|' || COALESCE(claimed_account_ref, 'null') || '|' ||"
            " status || '|' || standard_record_count || '|' || retained_private_count || '|' ||"
            " COALESCE(receipt_hash, 'null') FROM memory_legacy_claim_state",
            [](const storage::Statement& s) { return s.column_text(0); });
        return row && *row ? **row : "<none>";
    }
};

TEST_F(LegacyClaimTest, TheSignedInAccountClaimsTheStandardRecordsEndToEnd) {
    legacy_workspace("1, 42");
    auto shared_store = MemoryStore::open(shared());
    ASSERT_TRUE(shared_store) << shared_store.error();
    EXPECT_EQ(claim_row(*shared_store), "account.42|null|pending|0|0|null");
    // Quarantined by version 3: the legacy records read as restricted.
    ASSERT_TRUE(shared_store->connection().exec(
        "UPDATE memory_records SET field_classification = 'standard' WHERE field_classification = 'restricted'"));

    // Another account is refused and changes nothing.
    auto other = begin_authenticated_legacy_claim(*shared_store, "account.7");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "memory legacy claim remains pending: the pre-upgrade durable account does not match the authenticated "
              "account");
    EXPECT_EQ(claim_row(*shared_store), "account.42|null|pending|0|0|null");

    auto claim = begin_authenticated_legacy_claim(*shared_store, "account.42");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->settled);
    ASSERT_EQ(claim->records.size(), 2u);
    EXPECT_EQ(claim->records[0].memory_id, "memory.a");
    EXPECT_TRUE(claim->records[0].tombstone);
    EXPECT_EQ(claim->records[1].memory_id, "memory.b");
    // The private record and the one the ledger would refuse stay behind.
    EXPECT_EQ(claim->retained_private_count, 2);
    EXPECT_EQ(claim->claim_hash, legacy_memory_claim_hash("account.42", claim->records));
    const auto& b = claim->records[1];
    EXPECT_TRUE(b.event_id.starts_with("event.memory.legacy-claim."));
    EXPECT_EQ(b.provenance.source_kind, "legacy_desktop_authenticated_claim");
    EXPECT_EQ(b.provenance.source_id, "account.42");
    // A blank legacy source id adds no reference; a value outside the
    // identifier rule is named by its hash.
    EXPECT_EQ(b.provenance.evidence_refs,
              (std::vector<std::string>{"ev.1", "legacy-content-hash:hash.memory.b",
                                        "legacy-event-id:" + crypto::sha256_hex("Legacy Event memory.b"),
                                        "legacy-source-kind:" + crypto::sha256_hex("Desktop Chat")}));
    EXPECT_EQ(claim->records[0].provenance.evidence_refs.size(), 4u);
    for (const auto& ref : claim->records[0].provenance.evidence_refs) EXPECT_TRUE(types::is_v1_identifier(ref)) << ref;
    EXPECT_EQ(claim_row(*shared_store), "account.42|account.42|importing|0|0|null");

    // A second begin hands out the same records and hash.
    auto again = begin_authenticated_legacy_claim(*shared_store, "account.42");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->records, claim->records);
    EXPECT_EQ(again->claim_hash, claim->claim_hash);

    // The account's own store takes them through the ordinary write.
    auto account_store = MemoryStore::open(account());
    ASSERT_TRUE(account_store) << account_store.error();
    for (const auto& record : claim->records) {
        auto written = account_store->write(record, std::nullopt);
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(written->applied);
    }
    auto completed = complete_authenticated_legacy_claim(*shared_store, "account.42", 2, claim->retained_private_count,
                                                         claim->claim_hash);
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(claim_row(*shared_store), "account.42|account.42|complete|2|2|" + claim->claim_hash);
    // Repeated, the same completion succeeds; another one does not.
    EXPECT_TRUE(complete_authenticated_legacy_claim(*shared_store, "account.42", 2, 2, claim->claim_hash));
    auto mismatch = complete_authenticated_legacy_claim(*shared_store, "account.42", 2, 2, std::string(64, 'f'));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "memory legacy claim completion did not match its authenticated receipt");

    auto settled = begin_authenticated_legacy_claim(*shared_store, "account.42");
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(settled->settled);
    EXPECT_TRUE(settled->records.empty());
    EXPECT_EQ(settled->claim_hash, claim->claim_hash);
    EXPECT_EQ(settled->retained_private_count, 2);
    // Written again after a crash before completion, the records replay.
    auto replay = account_store->write(claim->records[1], std::nullopt);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_TRUE(replay->idempotent);
}

TEST_F(LegacyClaimTest, ClaimTransitionsAndRefusals) {
    legacy_workspace("1, 42");
    auto store = MemoryStore::open(shared());
    ASSERT_TRUE(store) << store.error();
    struct Case {
        std::string name;
        std::string setup;  // SQL on the claim row before the call
        std::string account;
        std::string error;  // empty: success
        bool settled;
    };
    const std::vector<Case> cases = {
        {"not canonical", "", "account.042", "memory legacy claim requires canonical account authority", false},
        {"zero id", "", "account.0", "memory legacy claim requires canonical account authority", false},
        {"no claimable account", "UPDATE memory_legacy_claim_state SET claimable_account_ref = NULL", "account.42",
         "memory legacy claim remains pending: the pre-upgrade durable account does not match the authenticated "
         "account",
         false},
        {"bound to another", "UPDATE memory_legacy_claim_state SET claimed_account_ref = 'account.9'", "account.42",
         "memory legacy claim is permanently bound to another account", false},
        {"repair required", "UPDATE memory_legacy_claim_state SET status = 'repair_required'", "account.42",
         "memory legacy claim requires explicit repair", false},
        {"complete without receipt", "UPDATE memory_legacy_claim_state SET status = 'complete'", "account.42",
         "memory legacy claim completion receipt is missing; repair is required", false},
        {"negative counters",
         "UPDATE memory_legacy_claim_state SET status = 'complete', receipt_hash = 'h', retained_private_count = -1",
         "account.42", "memory legacy claim counters are invalid", false},
        {"no data", "UPDATE memory_legacy_claim_state SET status = 'no_data', claimable_account_ref = NULL",
         "account.7", "", true},
        {"no row", "DELETE FROM memory_legacy_claim_state", "account.7", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec(store->connection(), "DELETE FROM memory_legacy_claim_state;"
                                  " INSERT INTO memory_legacy_claim_state (claim_id, claimable_account_ref, status,"
                                  " updated_at) VALUES ('legacy-v4', 'account.42', 'pending', 'then')");
        if (!c.setup.empty()) exec(store->connection(), c.setup);
        const std::string before = claim_row(*store);
        auto begun = begin_authenticated_legacy_claim(*store, c.account);
        EXPECT_EQ(claim_row(*store), before);
        if (!c.error.empty()) {
            ASSERT_FALSE(begun);
            EXPECT_EQ(begun.error(), c.error);
            continue;
        }
        ASSERT_TRUE(begun) << begun.error();
        EXPECT_EQ(begun->settled, c.settled);
        EXPECT_EQ(begun->claim_hash, legacy_memory_claim_hash(c.account, {}));
    }
    // Completing a claim that never began fails.
    exec(store->connection(), "DELETE FROM memory_legacy_claim_state;"
                              " INSERT INTO memory_legacy_claim_state (claim_id, claimable_account_ref, status,"
                              " updated_at) VALUES ('legacy-v4', 'account.42', 'pending', 'then')");
    auto early = complete_authenticated_legacy_claim(*store, "account.42", 0, 0, "h");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "memory legacy claim completion did not match its authenticated receipt");
    auto bad = complete_authenticated_legacy_claim(*store, "account", 0, 0, "h");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "memory legacy claim requires canonical account authority");
}

TEST(LegacyClaimHash, CoversAccountIdsEventsAndRevisionsOnly) {
    types::MemoryRecord record;
    record.memory_id = "memory.a";
    record.event_id = "event.a";
    record.revision = 258;
    std::string stream = std::string("talix.memory.legacy-claim.v1") + '\0' + "account.1" + '\0' + "memory.a" + '\0' +
                         "event.a" + '\0' + std::string("\x02\x01\0\0\0\0\0\0", 8);
    EXPECT_EQ(legacy_memory_claim_hash("account.1", {record}), crypto::sha256_hex(stream));
    types::MemoryRecord retitled = record;
    retitled.title = "other";
    EXPECT_EQ(legacy_memory_claim_hash("account.1", {retitled}), legacy_memory_claim_hash("account.1", {record}));
    EXPECT_NE(legacy_memory_claim_hash("account.2", {record}), legacy_memory_claim_hash("account.1", {record}));
}

}  // namespace claim_test
}  // namespace talix::memory::legacy_claim
