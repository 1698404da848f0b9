// A start verifies only what changed since the last verified state: the
// change log names the rows written since, the durable mark vouches for the
// rest. Each test's "start" is a check with the process cache of that file
// dropped, as a new process begins with it empty. What the pass finds stays
// found: clear text, a damaged value, a value under another key, a row moved
// to another account, a state not complete; and whatever the log cannot see
// (a file copied or restored, the schema, the key registry, the account, the
// keyring entry, the mark itself) makes the start verify in full.
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "ondova/at_rest/fixture.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/at_rest/verification_mark.h"
#include "ondova/crypto/errors.h"
#include "support/failpoint_run.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::ondova::at_rest_testing {
namespace verification_mark_test {

// The sealed values of plant_sealed_rows(), all of which a full pass opens.
constexpr std::uint64_t FULL_PASS_VALUES = 8;
constexpr const char* OWNER = "account.42";

class VerificationMarkTest : public AtRestTest {
protected:
    // The whole schema over an empty workspace, the rows of a used one
    // (sealed for their owner as the phone link writes them), then one start
    // that verifies in full and writes the mark.
    void migrate_and_mark() {
        auto applied = migrations::apply(db(), &m_migration);
        ASSERT_TRUE(applied.has_value()) << applied.error();
        plant_sealed_rows();
        const auto checked = start();
        ASSERT_TRUE(checked.result.has_value()) << checked.result.error();
        ASSERT_EQ(checked.values, FULL_PASS_VALUES);
    }

    std::string seal(std::int64_t revision, std::string entity, std::string type, std::string field,
                     std::string device, std::string_view value) {
        auto sealed_binding =
            binding(revision, std::move(entity), std::move(type), std::move(field), std::move(device));
        sealed_binding.account_ref = OWNER;
        auto sealed = crypto::protect_continuity_text_with_store(db(), m_store, sealed_binding, value);
        EXPECT_TRUE(sealed.has_value()) << sealed.error();
        return sealed ? *sealed : std::string();
    }

    // Two ledger rows, an entity, a message projection, a receipt and a
    // contact: eight sealed values.
    void plant_sealed_rows() {
        for (const char* event : {"evt-1", "evt-2"}) {
            auto done = db().execute(
                "INSERT INTO ondova_continuity_ledger (owner_account_ref, event_id, source_device_id, "
                "source_runtime_id, origin_product, stream_id, stream_sequence, hlc_wall_time, hlc_counter, "
                "hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, correlation_id, "
                "causation_id, payload_json, content_hash, signature_algorithm, signature_key_id, signature_value, "
                "envelope_json, received_at) VALUES (?1, ?2, 'device.phone', 'rt', 'ondova', 'stream-a', ?3, 'w', 0, "
                "'n', 't', 'ent-msg-1', 'conversations.messages', 'message.created', 1, 0, 'c', 'c', ?4, 'h', "
                "'Ed25519', 'k', 's', ?5, 't')",
                OWNER, event, std::string_view(event) == "evt-1" ? 1 : 2,
                seal(1, event, "conversations.messages", "payload", "device.phone", R"({"text":"hello"})"),
                seal(1, event, "conversations.messages", "envelope", "device.phone", R"({"envelope":1})"));
            ASSERT_TRUE(done.has_value()) << done.error();
        }
        auto done = db().execute(
            "INSERT INTO ondova_continuity_entities (owner_account_ref, entity_id, domain, event_id, revision, "
            "tombstone, hlc_wall_time, hlc_counter, origin_device_id, payload_json, updated_at) VALUES (?1, "
            "'ent-msg-1', 'conversations.messages', 'evt-1', 1, 0, 'w', 0, 'device.phone', ?2, 't')",
            OWNER, seal(1, "ent-msg-1", "conversations.messages", "payload", "device.phone", R"({"body":"hi"})"));
        ASSERT_TRUE(done.has_value()) << done.error();
        done = db().execute(
            "INSERT INTO ondova_continuity_messages (owner_account_ref, message_id, conversation_id, stream_sequence, "
            "occurred_at, metadata_json, revision, updated_at, protected_json, source_entity_id, origin_device_id) "
            "VALUES (?1, 'msg-1', 'conv-1', 1, 't', '{}', 1, 't', ?2, 'ent-msg-1', 'device.phone')",
            OWNER, seal(1, "msg-1", "projection.message", "data", "device.phone", R"({"text":"hi"})"));
        ASSERT_TRUE(done.has_value()) << done.error();
        done = db().execute(
            "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, "
            "status, receipt_json, created_at) VALUES (?1, 'rcpt-1', 'req-1', 'device.phone', 'desktop-outbox', "
            "'ok', ?2, 't')",
            OWNER, seal(1, "rcpt-1", "receipt.desktop-outbox", "receipt", "device.phone", R"({"note":"ok"})"));
        ASSERT_TRUE(done.has_value()) << done.error();
        done = db().execute(
            "INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, profile_json, "
            "protected_json, source_entity_id, origin_device_id, revision, updated_at) VALUES (?1, 'contact-1', "
            "'contact', '{}', ?2, 'contact-1', 'device.talix.local', 1, 't')",
            OWNER, seal(1, "contact-1", "projection.contact-agent", "data", "device.talix.local", R"({"n":"A"})"));
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    struct Start {
        Result<void> result;
        std::uint64_t values = 0;  // stored values the start looked at
    };
    // One start over the file at `path` (this fixture's own by default): a
    // fresh connection, the process cache of the file dropped, the schema run.
    // With `locked`, the start is the workspace's own, which goes on past
    // sealed values it leaves locked and names what locked them there.
    Start start(const std::string& path = {}, std::optional<std::string>* locked = nullptr) {
        auto connection = storage::Connection::open(path.empty() ? db_path() : path);
        if (!connection) return {fail(connection.error()), 0};
        if (auto recipe = connection->apply_recipe(); !recipe) return {fail(recipe.error()), 0};
        crypto::invalidate_continuity_verification_cache_for(*connection);
        migrations::ContinuityAtRestCryptoMigration migration(m_store);
        if (locked != nullptr) migration.tolerate_locked_sealed_values();
        const std::uint64_t before = crypto::continuity_values_checked();
        Start out{migrations::apply(*connection, &migration), 0};
        out.values = crypto::continuity_values_checked() - before;
        if (locked != nullptr) *locked = migration.locked_by();
        return out;
    }

    void exec_elsewhere(std::string_view sql) {
        auto other = open_connection();
        ASSERT_TRUE(other.has_value()) << other.error();
        auto done = other->exec(sql);
        ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
    }
};

// The fault guarded against: every start reopening every sealed value, so
// that start-up grew with the phone's history.
TEST_F(VerificationMarkTest, StartAfterACleanOneVerifiesOnlyTheRowsWrittenSince) {
    migrate_and_mark();

    auto again = start();
    ASSERT_TRUE(again.result.has_value()) << again.result.error();
    EXPECT_EQ(again.values, 0u) << "nothing changed, nothing verified again";

    // Another writer touches one ledger row (two sealed values) and one
    // message row (one): only those are verified, once.
    exec_elsewhere("UPDATE ondova_continuity_ledger SET received_at = '2026-02-01T00:00:00Z' WHERE event_id = 'evt-1';"
                   "UPDATE ondova_continuity_messages SET updated_at = '2026-02-01T00:00:00Z'");
    auto changed = start();
    ASSERT_TRUE(changed.result.has_value()) << changed.result.error();
    EXPECT_EQ(changed.values, 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_verification_changes"), 0);

    auto after = start();
    ASSERT_TRUE(after.result.has_value()) << after.result.error();
    EXPECT_EQ(after.values, 0u);
}

// Regression: the first start after a session verified what the session
// had written and committed the mark then, one more write at that start.
// The session's exit records the mark now, when its check is short; the
// start after verifies nothing and finds the mark as it is.
TEST_F(VerificationMarkTest, AMarkRecordedBeforeExitLeavesTheNextStartNothingToCheck) {
    migrate_and_mark();
    EXPECT_FALSE(crypto::record_continuity_mark_before_exit(db(), m_store, 5000)) << "nothing changed since";

    struct Case {
        const char* name;
        std::string write;
        std::int64_t limit;
        bool recorded;
        std::uint64_t next_start_values;
    };
    const Case cases[] = {
        {"a row changed", "UPDATE ondova_continuity_ledger SET received_at = 'a' WHERE event_id = 'evt-1'", 5000,
         true, 0},
        {"more changes than the exit checks",
         "UPDATE ondova_continuity_ledger SET received_at = 'b'; UPDATE ondova_continuity_messages SET updated_at = 'b'",
         2, false, 5},
        // The mark no longer fits (as after a sign-in): a full pass, over
        // the six rows only when the exit may check that many.
        {"no mark over a small storage", "DELETE FROM ondova_continuity_verification_mark", 6, true, 0},
        {"no mark over a storage too large", "DELETE FROM ondova_continuity_verification_mark", 5, false,
         FULL_PASS_VALUES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec_elsewhere(c.write);
        EXPECT_EQ(crypto::record_continuity_mark_before_exit(db(), m_store, c.limit), c.recorded);
        if (c.recorded) EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_verification_changes"), 0);
        const auto recorded = text("SELECT binding || mac FROM ondova_continuity_verification_mark");
        auto next = start();
        ASSERT_TRUE(next.result.has_value()) << next.result.error();
        EXPECT_EQ(next.values, c.next_start_values);
        if (c.recorded)
            EXPECT_EQ(text("SELECT binding || mac FROM ondova_continuity_verification_mark"), recorded)
                << "the start wrote the mark again";
    }
}

// A delivery leaves thousands of log entries. The start that verifies them
// clears the log without rewriting its pages: a range delete wrote every
// page of it to the write-ahead log (about 1,500 after 60,000 events), and
// the commit then ran a checkpoint on start-up's path. An entry written
// after the check's snapshot stays for the next start.
TEST_F(VerificationMarkTest, ClearingADeliverysLogWritesAFewPagesAndKeepsEntriesWrittenAfterTheSnapshot) {
    migrate_and_mark();
    // What 20,000 changes of one ledger row leave in the log.
    exec_elsewhere(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO ondova_continuity_verification_changes (table_name, row_id) SELECT "
        "'ondova_continuity_ledger', (SELECT rowid FROM ondova_continuity_ledger WHERE event_id = 'evt-1') FROM n");
    ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    ASSERT_EQ(std::filesystem::file_size(db_path() + "-wal"), 0u);

    auto cleared = start();
    ASSERT_TRUE(cleared.result.has_value()) << cleared.result.error();
    EXPECT_EQ(cleared.values, 2u) << "the one changed row, once";
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_verification_changes"), 0);
    const auto page = static_cast<std::uintmax_t>(count("PRAGMA page_size"));
    const auto frames = (std::filesystem::file_size(db_path() + "-wal") - 32) / (page + 24);
    EXPECT_LE(frames, 10u) << "the log's pages were written again";

    // A row changed before the check's pass, and one changed between the
    // pass and its record: only the second's entry stays.
    exec_elsewhere("UPDATE ondova_continuity_ledger SET received_at = 'x' WHERE event_id = 'evt-2'");
    {
        // In the mode the workspace's own check takes.
        const auto bound = crypto::account_binding_migration_recorded(db());
        ASSERT_TRUE(bound.has_value()) << bound.error();
        crypto::invalidate_continuity_verification_cache_for(db());
        crypto::MarkedContinuityVerification check(db(), m_store,
                                                   *bound ? crypto::ContinuityVerificationMode::AccountBound
                                                          : crypto::ContinuityVerificationMode::Unbound);
        auto verified = check.verify(true);
        ASSERT_TRUE(verified.has_value()) << verified.error();
        exec_elsewhere("UPDATE ondova_continuity_ledger SET received_at = 'y' WHERE event_id = 'evt-1'");
        check.record(*verified);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_verification_changes"), 1);
    auto later = start();
    ASSERT_TRUE(later.result.has_value()) << later.result.error();
    EXPECT_EQ(later.values, 2u) << "only the row written after the snapshot";
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_verification_changes"), 0);
}

// A change written after the mark is found by the next start with the same
// sentence and the same recorded failure as the full pass gives, and that
// start reads only the changed rows.
TEST_F(VerificationMarkTest, BadValuesWrittenAfterTheMarkAreFoundByTheNextStart) {
    // A value sealed for the same row, account and field in another
    // workspace, under that workspace's own data key.
    migrate_and_mark();
    const auto foreign = text("SELECT payload_json FROM ondova_continuity_entities");
    ASSERT_TRUE(foreign.has_value());
    const std::string foreign_change =
        fmt::format("UPDATE ondova_continuity_entities SET payload_json = '{}'", *foreign);

    const struct {
        const char* name;
        std::string change;
        std::string_view sentence;
        bool repaired_by_next_start;  // only the state was wrong; the data verifies
    } cases[] = {
        {"clear text", "UPDATE ondova_continuity_entities SET payload_json = '{\"body\":\"clear text\"}'",
         crypto::VERIFICATION_FAILED, false},
        {"a damaged value",
         "UPDATE ondova_continuity_messages SET protected_json = substr(protected_json, 1, length(protected_json) - "
         "30) || CASE substr(protected_json, length(protected_json) - 29, 1) WHEN 'A' THEN 'B' ELSE 'A' END || "
         "substr(protected_json, length(protected_json) - 28)",
         crypto::AUTHENTICATION_FAILED, false},
        {"a value under another workspace's key", foreign_change, crypto::KEY_MISSING, false},
        {"a row moved to another account",
         "UPDATE ondova_continuity_receipts SET owner_account_ref = 'account.43'", crypto::AUTHENTICATION_FAILED,
         false},
        {"the state no longer complete", "UPDATE ondova_continuity_crypto_migration_state SET phase = 'verified'",
         crypto::MIGRATION_INCOMPLETE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        migrate_and_mark();
        exec_elsewhere(c.change);

        auto checked = start();
        ASSERT_FALSE(checked.result.has_value());
        EXPECT_EQ(checked.result.error(), c.sentence);
        EXPECT_LT(checked.values, FULL_PASS_VALUES) << "found among the changed rows";
        EXPECT_EQ(text("SELECT phase || ' ' || diagnostic_code FROM ondova_continuity_crypto_migration_state"),
                  "repair_required " + crypto::diagnostic_code(c.sentence));
        // A failure clears nothing: the start after that finds it again, or
        // completes the state when only the state was wrong.
        auto again = start();
        EXPECT_EQ(again.result.has_value(), c.repaired_by_next_start);
        if (!again.result) {
            EXPECT_EQ(again.result.error(), c.sentence);
        }
    }
}

// Regression: one damaged value synced with the phone stopped the whole
// program at start. The workspace's start goes on with the sealed values
// locked and names the sentence; the state stays in need of repair, so each
// start checks again, and once the value is restored the lock is gone.
TEST_F(VerificationMarkTest, ADamagedValueLocksTheSealedValuesAndTheStartGoesOn) {
    migrate_and_mark();
    const auto good = text("SELECT payload_json FROM ondova_continuity_entities");
    ASSERT_TRUE(good.has_value());
    const struct {
        const char* name;
        std::string change;
        std::string_view sentence;
    } cases[] = {
        {"a damaged value",
         "UPDATE ondova_continuity_entities SET payload_json = substr(payload_json, 1, length(payload_json) - 30) || "
         "CASE substr(payload_json, length(payload_json) - 29, 1) WHEN 'A' THEN 'B' ELSE 'A' END || "
         "substr(payload_json, length(payload_json) - 28)",
         crypto::AUTHENTICATION_FAILED},
        {"clear text", "UPDATE ondova_continuity_entities SET payload_json = '{\"body\":\"clear text\"}'",
         crypto::VERIFICATION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec_elsewhere(c.change);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::optional<std::string> locked;
            const auto checked = start({}, &locked);
            ASSERT_TRUE(checked.result.has_value()) << checked.result.error();
            EXPECT_EQ(locked, std::optional<std::string>(std::string(c.sentence)));
            EXPECT_EQ(text("SELECT phase || ' ' || diagnostic_code FROM ondova_continuity_crypto_migration_state"),
                      "repair_required " + crypto::diagnostic_code(c.sentence));
        }
        exec_elsewhere(fmt::format("UPDATE ondova_continuity_entities SET payload_json = '{}'", *good));
        std::optional<std::string> locked;
        const auto restored = start({}, &locked);
        ASSERT_TRUE(restored.result.has_value()) << restored.result.error();
        EXPECT_EQ(locked, std::nullopt);
        EXPECT_EQ(text("SELECT phase FROM ondova_continuity_crypto_migration_state"), "complete");
    }
    // A start that is not the workspace's still stops with the sentence.
    exec_elsewhere(cases[0].change);
    const auto strict = start();
    ASSERT_FALSE(strict.result.has_value());
    EXPECT_EQ(strict.result.error(), crypto::AUTHENTICATION_FAILED);
}

// Rows changed behind the log's back (its entries removed by hand) stand for
// anything the log cannot see. The mark alone then vouches for them; every
// other case is a change to what the mark is bound to, so the start verifies
// in full and finds them.
TEST_F(VerificationMarkTest, WhatTheLogCannotSeeMakesTheStartVerifyInFull) {
    constexpr std::string_view HIDDEN_CLEAR_TEXT =
        "UPDATE ondova_continuity_entities SET payload_json = '{\"body\":\"clear text\"}';"
        "DELETE FROM ondova_continuity_verification_changes";
    enum class Where { Here, CopyElsewhere, RestoredInPlace };
    const struct {
        const char* name;
        const char* change;
        Where where;
        std::optional<std::string_view> sentence;  // none: the start passes
    } cases[] = {
        {"nothing else: the mark vouches for the rows", "", Where::Here, std::nullopt},
        {"another workspace's copy of the file", "", Where::CopyElsewhere, crypto::VERIFICATION_FAILED},
        {"a backup restored over the file", "", Where::RestoredInPlace, crypto::VERIFICATION_FAILED},
        {"a schema change", "CREATE TABLE later_schema (x INTEGER)", Where::Here, crypto::VERIFICATION_FAILED},
        {"a trigger of the log dropped", "DROP TRIGGER ondova_continuity_verification_changed_entities_update",
         Where::Here, crypto::VERIFICATION_FAILED},
        {"a key registered",
         "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, status, "
         "created_at, retired_at) VALUES ('key.retired', 's', 'a', 'AES-256-GCM', 'retired', 'x', 'x')",
         Where::Here, crypto::VERIFICATION_FAILED},
        {"another account active",
         "UPDATE ondova_account_authority SET active_account_ref = 'account.43', authority_revision = "
         "authority_revision + 1",
         Where::Here, crypto::VERIFICATION_FAILED},
        {"the mark's authenticator altered", "UPDATE ondova_continuity_verification_mark SET mac = upper(mac)",
         Where::Here, crypto::VERIFICATION_FAILED},
        {"the mark's binding altered", "UPDATE ondova_continuity_verification_mark SET binding = upper(binding)",
         Where::Here, crypto::VERIFICATION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        migrate_and_mark();
        exec_elsewhere(HIDDEN_CLEAR_TEXT);
        if (*c.change != '\0') exec_elsewhere(c.change);

        std::string path = db_path();
        const auto staged = std::filesystem::path(db_path()).parent_path() / "staged.db";
        if (c.where != Where::Here) {
            ASSERT_TRUE(db().exec(fmt::format("VACUUM INTO '{}'", staged.string())).has_value());
        }
        if (c.where == Where::CopyElsewhere) {
            const auto other = std::filesystem::path(db_path()).parent_path() / "other-workspace";
            std::filesystem::create_directory(other);
            path = (other / "talix.db").string();
            std::filesystem::rename(staged, path);
        } else if (c.where == Where::RestoredInPlace) {
            // A new file at the same path (what a restore or a copy from
            // another machine leaves); the old file's log goes with it.
            std::filesystem::remove(db_path() + "-wal");
            std::filesystem::remove(db_path() + "-shm");
            std::filesystem::rename(staged, db_path());
        }

        auto checked = start(path);
        if (!c.sentence) {
            EXPECT_TRUE(checked.result.has_value()) << checked.result.error();
            EXPECT_EQ(checked.values, 0u);
            continue;
        }
        ASSERT_FALSE(checked.result.has_value());
        EXPECT_EQ(checked.result.error(), *c.sentence);
        EXPECT_GE(checked.values, FULL_PASS_VALUES) << "a full pass";
    }
}

// A mark held while it is bound to the storage is carried over the schema
// steps a start runs itself (tables, columns, indexes): the next check reads
// only the log, as it would have without them. The fault guarded against:
// the first start of a new build that made an index after its check
// verified every stored value again in the step after it. Anything the
// mark is not carried over leaves the next check to verify in full, which
// finds the clear text hidden from the log.
TEST_F(VerificationMarkTest, AMarkIsCarriedOnlyOverTheStartsOwnSchemaSteps) {
    constexpr std::string_view HIDDEN_CLEAR_TEXT =
        "UPDATE ondova_continuity_entities SET payload_json = '{\"body\":\"clear text\"}';"
        "DELETE FROM ondova_continuity_verification_changes";
    constexpr std::string_view INDEX_MADE = "CREATE INDEX later_index ON ondova_continuity_ledger (received_at);";
    const struct {
        const char* name;
        std::string change;
        bool carried;
        std::uint64_t values;  // of the check after a carried mark
    } cases[] = {
        {"a table, a column and an index on old rows made",
         std::string(INDEX_MADE) + "CREATE TABLE later_schema (x INTEGER); ALTER TABLE later_schema ADD y", true, 0},
        {"an index dropped and two ledger rows written",
         "DROP INDEX idx_continuity_ledger_owner_entity; UPDATE ondova_continuity_ledger SET received_at = 'later'",
         true, 4},
        {"an index made and a trigger of the log dropped",
         std::string(INDEX_MADE) + "DROP TRIGGER ondova_continuity_verification_changed_entities_update", false, 0},
        {"an index made and the mark's authenticator altered",
         std::string(INDEX_MADE) + "UPDATE ondova_continuity_verification_mark SET mac = upper(mac)", false, 0},
        {"an index made and a key registered",
         std::string(INDEX_MADE) +
             "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, "
             "status, created_at, retired_at) VALUES ('key.retired', 's', 'a', 'AES-256-GCM', 'retired', 'x', 'x')",
         false, 0},
        {"an index made and another account active",
         std::string(INDEX_MADE) +
             "UPDATE ondova_account_authority SET active_account_ref = 'account.43', authority_revision = "
             "authority_revision + 1",
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        migrate_and_mark();
        exec_elsewhere(HIDDEN_CLEAR_TEXT);
        const auto held = crypto::held_continuity_mark(db());
        ASSERT_TRUE(held.has_value()) << "the mark the start left is bound to the storage";
        exec_elsewhere(c.change);
        EXPECT_EQ(crypto::carry_continuity_mark_forward(db(), m_store, *held), c.carried);

        auto checked = start();
        if (c.carried) {
            EXPECT_TRUE(checked.result.has_value()) << checked.result.error();
            EXPECT_EQ(checked.values, c.values);
            continue;
        }
        ASSERT_FALSE(checked.result.has_value());
        EXPECT_EQ(checked.result.error(), crypto::VERIFICATION_FAILED);
        EXPECT_GE(checked.values, FULL_PASS_VALUES) << "a full pass";
    }
}

// A mark no longer bound to the storage when it is taken (the schema changed
// since by another writer) is not held at all.
TEST_F(VerificationMarkTest, AMarkUnboundBeforeItIsTakenIsNotHeld) {
    migrate_and_mark();
    exec_elsewhere("CREATE TABLE later_schema (x INTEGER)");
    EXPECT_FALSE(crypto::held_continuity_mark(db()).has_value());
}

// The keyring entry of the active key replaced by other bytes: the mark no
// longer authenticates, the full pass runs and no value opens.
TEST_F(VerificationMarkTest, AReplacedKeyringEntryMakesTheStartVerifyInFull) {
    migrate_and_mark();
    const auto account = text("SELECT keyring_account FROM ondova_continuity_crypto_keys WHERE status = 'active'");
    ASSERT_TRUE(account.has_value());
    SecretBuffer other(32);
    for (std::size_t i = 0; i < 32; ++i) other.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(m_store.store(*account, other).has_value());

    auto checked = start();
    ASSERT_FALSE(checked.result.has_value());
    EXPECT_EQ(checked.result.error(), crypto::AUTHENTICATION_FAILED);
}

// A start stopped hard after its pass and before the mark's commit leaves
// the next start to verify again; one that committed does not.
TEST_F(VerificationMarkTest, HardStopBeforeTheMarkCommitsLeavesTheNextStartToVerify) {
    const auto keyring_env = KeyringEnvironment::session().child_environment();
    const auto run_helper = [&]() {
        auto run = talix::test::run_command({talix::test::in_build_tree(TALIX_AT_REST_CRASH_HELPER), db_path(), "all"},
                                            std::chrono::seconds(120), talix::test::environment_with(keyring_env));
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_EQ(run->exit_code, 0) << run->output;
    };
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped before the commit" : "ran to its end");
        TearDown();
        SetUp();
        // The first run migrates the empty workspace; with the rows of a used
        // one in place, the second is a start that verifies and marks.
        run_helper();
        plant_sealed_rows();
        run_helper();
        // A write (one ledger row, two sealed values), then the start that
        // covers it.
        exec_elsewhere("UPDATE ondova_continuity_ledger SET received_at = 'y' WHERE event_id = 'evt-2'");
        if (stopped) {
            auto run = talix::test::run_to_failpoint(
                {talix::test::in_build_tree(TALIX_AT_REST_CRASH_HELPER), db_path(), "all"},
                "at_rest.verification_mark_staged", talix::failpoint::Action::abort, keyring_env);
            ASSERT_TRUE(run.has_value()) << run.error();
        } else {
            run_helper();
        }

        auto checked = start();
        ASSERT_TRUE(checked.result.has_value()) << checked.result.error();
        EXPECT_EQ(checked.values, stopped ? 2u : 0u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_verification_changes"), 0);
    }
}

// A workspace from before the change log (no log, no mark) starts, is
// verified in full once, and from then on only what changes.
TEST_F(VerificationMarkTest, WorkspaceWithoutTheLogIsVerifiedInFullOnceThenIncrementally) {
    migrate_and_mark();
    std::string drop;
    auto triggers = db().query_all(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'ondova_continuity_verification_%'",
        [](const storage::Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(triggers.has_value());
    for (const auto& name : *triggers) drop += "DROP TRIGGER " + name + ";";
    drop += "DROP TABLE ondova_continuity_verification_changes; DROP TABLE ondova_continuity_verification_mark;";
    ASSERT_TRUE(db().exec(drop).has_value());
    ASSERT_EQ(crypto::continuity_change_log_tracked(db()), false);

    auto first = start();
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    EXPECT_GE(first.values, FULL_PASS_VALUES);
    EXPECT_EQ(crypto::continuity_change_log_tracked(db()), true);
    auto second = start();
    ASSERT_TRUE(second.result.has_value()) << second.result.error();
    EXPECT_EQ(second.values, 0u);
}

}  // namespace verification_mark_test
}  // namespace talix::ondova::at_rest_testing
