// The at-rest migration end to end against a real keyring: a fresh database,
// plaintext sealed in place, the state row and its documents, the re-check,
// and resumption after failures and after a hard stop at every step.
#include <functional>

#include "crypto/sha256.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/at_rest/fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "support/step_reports.h"

namespace talix::ondova::at_rest_testing {
namespace migration_test {

using crypto::KEY_MISSING;
using crypto::MIGRATION_INCOMPLETE;
using crypto::VERIFICATION_FAILED;

TEST_F(AtRestTest, FreshDatabaseReachesVersion8WithAKeyInTheKeyring) {
    auto applied = migrations::apply(db(), &m_migration);
    ASSERT_TRUE(applied.has_value()) << applied.error();

    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version IN (7, 8)"), 2);
    EXPECT_EQ(text("SELECT phase FROM ondova_continuity_crypto_migration_state"), "complete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_migration_state WHERE completed_at IS NOT NULL "
                    "AND diagnostic_code IS NULL AND plaintext_field_count = 0"),
              1);
    const auto key_id = text("SELECT key_id FROM ondova_continuity_crypto_keys WHERE status = 'active' AND "
                             "keyring_service = 'com.corvantis.zirivuv.continuity-data'");
    const auto account = text("SELECT keyring_account FROM ondova_continuity_crypto_keys");
    ASSERT_TRUE(key_id && account);
    ASSERT_TRUE(key_id->starts_with("dek.continuity.")) << *key_id;
    ASSERT_TRUE(account->starts_with("continuity-data-")) << *account;
    EXPECT_EQ(key_id->substr(15), account->substr(16));
    EXPECT_EQ(key_id->size(), 15u + 32u);

    auto stored = m_store.load(*account);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->has_value()) << "no keyring entry for the active key";
    EXPECT_EQ((*stored)->size(), 32u);

    // The documents describe the key without naming its keyring account.
    const auto exported = nlohmann::json::parse(*text("SELECT export_json FROM ondova_continuity_crypto_migration_state"));
    ASSERT_EQ(exported["keys"].size(), 1u);
    EXPECT_EQ(exported["keys"][0]["keyringAccountFingerprintSha256"], talix::crypto::sha256_hex(*account));
    EXPECT_TRUE(exported["keys"][0]["retiredAt"].is_null());
    EXPECT_EQ(text("SELECT export_json FROM ondova_continuity_crypto_migration_state")->find(*account),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(*text("SELECT recovery_json FROM ondova_continuity_crypto_migration_state"))
                  ["repair"]["mode"],
              "resume-v7");

    // A second run only checks, and caches the check (account-bound, since
    // the first run reached version 9).
    auto again = migrations::apply(db(), &m_migration);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(crypto::cached_continuity_verification(db(), crypto::ContinuityVerificationMode::AccountBound));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
}

TEST_F(AtRestTest, PlaintextIsSealedInPlaceAndRemovedFromTheFile) {
    plant_plaintext();
    // The ledger's events and the entities count for the start-up window as
    // they are sealed (two events, then one entity).
    talix::test::StepReports reports;
    auto migrated = run_v7();
    EXPECT_EQ(reports.counts(std::string(crypto::CONTINUITY_SEAL_STEP)), (std::vector<std::uint64_t>{0, 1, 2, 0, 1}));
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    expect_sealed_without_loss();

    EXPECT_EQ(text("SELECT phase FROM ondova_continuity_crypto_migration_state"), "complete");
    // 2 ledger rows x 2, 1 entity, 1 message, 1 conversation, 2 participants,
    // 1 contact, 1 receipt, 1 idempotency, 1 conflict, 2 manifests + 1 encryption.
    EXPECT_EQ(count("SELECT protected_field_count FROM ondova_continuity_crypto_migration_state"), 16);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 7"), 1);

    auto verified = crypto::verify_continuity_crypto_storage(db(), m_store);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(verified->protected_field_count, 16u);
    EXPECT_EQ(verified->plaintext_field_count, 0u);

    // The rest of the run (version 8 moves these tables aside) still succeeds.
    auto applied = migrations::apply(db(), &m_migration);
    ASSERT_TRUE(applied.has_value()) << applied.error();
}

// What a damaged row does to the verification of a migrated database.
TEST_F(AtRestTest, VerificationRefusesPlaintextAndMisplacedValues) {
    plant_plaintext();
    auto migrated = run_v7();
    ASSERT_TRUE(migrated.has_value()) << migrated.error();

    struct Case {
        const char* name;
        const char* damage;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"plaintext envelope", "UPDATE ondova_continuity_ledger SET envelope_json = '{\"a\":1}' WHERE event_id = 'evt-1'",
         VERIFICATION_FAILED},
        {"14-byte value", "UPDATE ondova_continuity_conflicts SET detail_json = 'talix-field:v2'", VERIFICATION_FAILED},
        {"empty provenance", "UPDATE ondova_continuity_messages SET source_entity_id = ''", VERIFICATION_FAILED},
        {"legacy column refilled", "UPDATE ondova_continuity_messages SET text = 'again'", VERIFICATION_FAILED},
        {"value moved to another record",
         "UPDATE ondova_continuity_conversation_participants SET protected_json = (SELECT protected_json FROM "
         "ondova_continuity_conversation_participants WHERE participant_id = 'p-1') WHERE participant_id = 'agent-2'",
         crypto::AUTHENTICATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("SAVEPOINT damage").has_value());
        auto damaged = db().exec(c.damage);
        ASSERT_TRUE(damaged.has_value()) << damaged.error();
        auto verified = crypto::verify_continuity_crypto_storage(db(), m_store);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error(), c.sentence);
        ASSERT_TRUE(db().exec("ROLLBACK TO damage; RELEASE damage").has_value());
    }
    auto clean = crypto::verify_continuity_crypto_storage(db(), m_store);
    EXPECT_TRUE(clean.has_value()) << clean.error();
}

TEST_F(AtRestTest, RecheckRecordsRepairAndCompletesOnceTheDataVerifiesAgain) {
    plant_plaintext();
    ASSERT_TRUE(run_v7().has_value());

    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_receipts SET receipt_json = '{\"x\":1}'").has_value());
    auto failed = m_migration.verify_completed(db());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), VERIFICATION_FAILED);
    EXPECT_EQ(text("SELECT phase || '|' || diagnostic_code FROM ondova_continuity_crypto_migration_state"),
              "repair_required|continuity_crypto.verification_failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_migration_state WHERE completed_at IS NULL"), 1);

    // Sealing the value again repairs the database; the next check completes it.
    auto sealed = crypto::protect_legacy(db(), m_store,
                                         binding(1, "rcpt-1", "receipt.receipt.desktop-outbox", "receipt",
                                                 "device.phone"),
                                         "{\"x\":1}");
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    ASSERT_TRUE(db().execute("UPDATE ondova_continuity_receipts SET receipt_json = ?1", *sealed).has_value());
    auto repaired = m_migration.verify_completed(db());
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_migration_state WHERE phase = 'complete' AND "
                    "diagnostic_code IS NULL AND completed_at IS NOT NULL"),
              1);

    // A completed database whose state was set back is incomplete.
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_crypto_migration_state SET phase = 'verified'").has_value());
    auto incomplete = m_migration.verify_completed(db());
    ASSERT_FALSE(incomplete.has_value());
    EXPECT_EQ(incomplete.error(), MIGRATION_INCOMPLETE);
    EXPECT_EQ(text("SELECT diagnostic_code FROM ondova_continuity_crypto_migration_state"),
              "continuity_crypto.migration_incomplete");
}

TEST_F(AtRestTest, FailureRecordStoresOnlyAValidCode) {
    ASSERT_TRUE(run_v7().has_value());
    struct Case {
        std::string_view text;
        std::string_view code;
    };
    const Case cases[] = {
        {"continuity_crypto.verification_failed: protected storage verification failed; secret",
         "continuity_crypto.verification_failed"},
        {"continuity_crypto.migration_checkpoint_failed", "continuity_crypto.migration_checkpoint_failed"},
        {"no prefix here: text", "continuity_crypto.storage_unavailable"},
        {"continuity_crypto.bad code: x", "continuity_crypto.storage_unavailable"},
        {"continuity_crypto./x: y", "continuity_crypto.storage_unavailable"},
        {"continuity_crypto: short", "continuity_crypto.storage_unavailable"},
    };
    const auto before = text("SELECT started_at || '|' || protected_field_count || '|' || verification_json FROM "
                             "ondova_continuity_crypto_migration_state");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        ASSERT_TRUE(crypto::record_continuity_crypto_migration_failure(db(), c.text).has_value());
        EXPECT_EQ(text("SELECT diagnostic_code FROM ondova_continuity_crypto_migration_state"), std::string(c.code));
        EXPECT_EQ(text("SELECT phase FROM ondova_continuity_crypto_migration_state"), "repair_required");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_migration_state WHERE completed_at IS NULL"), 1);
        EXPECT_EQ(text("SELECT started_at || '|' || protected_field_count || '|' || verification_json FROM "
                       "ondova_continuity_crypto_migration_state"),
                  before);
    }
    auto refused = crypto::record_continuity_crypto_migration_phase(db(), m_store, "repair_required");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), crypto::STORAGE_UNAVAILABLE);
}

TEST_F(AtRestTest, MissingKeyringEntryStopsEveryRunUntilRestored) {
    plant_plaintext();
    ASSERT_TRUE(run_v7().has_value());
    // Back to a database that still has to finish version 7.
    ASSERT_TRUE(db().exec("DELETE FROM ondova_schema_migrations WHERE version = 7").has_value());
    const auto account = *text("SELECT keyring_account FROM ondova_continuity_crypto_keys");
    auto key = m_store.load(account);
    ASSERT_TRUE(key && key->has_value());
    SecretBuffer saved = (*key)->clone();
    ASSERT_TRUE(m_store.remove(account).has_value());

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stopped = run_v7();
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), KEY_MISSING);
        EXPECT_EQ(text("SELECT phase || '|' || diagnostic_code FROM ondova_continuity_crypto_migration_state"),
                  "repair_required|continuity_crypto.key_missing");
    }
    ASSERT_TRUE(m_store.store(account, saved).has_value());
    auto resumed = run_v7();
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    expect_sealed_without_loss();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
}

TEST_F(AtRestTest, LegacySealedValuesWithoutAnActiveKeyAreNotGivenANewKey) {
    plant_plaintext();
    ASSERT_TRUE(run_v7().has_value());
    ASSERT_TRUE(db().exec("DELETE FROM ondova_schema_migrations WHERE version = 7; "
                          "UPDATE ondova_continuity_crypto_keys SET status = 'retired'")
                    .has_value());
    auto stopped = run_v7();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), KEY_MISSING);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
}

TEST_F(AtRestTest, ReaderDuringTheCheckpointLeavesARecordedFailureThatTheNextRunRepairs) {
    plant_plaintext();
    auto reader = open_connection();
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_TRUE(reader->exec("BEGIN").has_value());
    ASSERT_TRUE(reader->query_one("SELECT COUNT(*) FROM ondova_schema_migrations",
                                  [](const storage::Statement& r) { return r.column_int64(0); })
                    .has_value());
    // Let the migration's writes wait only briefly for the reader.
    ASSERT_TRUE(db().set_busy_timeout(50).has_value());

    auto failed = run_v7();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), crypto::STORAGE_UNAVAILABLE);
    EXPECT_EQ(text("SELECT phase || '|' || diagnostic_code FROM ondova_continuity_crypto_migration_state"),
              "repair_required|continuity_crypto.migration_checkpoint_failed");

    ASSERT_TRUE(reader->exec("COMMIT").has_value());
    auto resumed = run_v7();
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    expect_sealed_without_loss();
}

TEST_F(AtRestTest, ResealForAccountMigrationBindsOnlyAMatchingValue) {
    plant_plaintext();
    ASSERT_TRUE(run_v7().has_value());
    const auto stored = *text("SELECT receipt_json FROM ondova_continuity_receipts");
    auto bound = binding(1, "rcpt-1", "receipt.receipt.desktop-outbox", "receipt", "device.phone");
    bound.account_ref = "account.42";

    auto resealed = crypto::reseal_unbound_continuity_for_account_migration(db(), m_store, bound, stored);
    ASSERT_TRUE(resealed.has_value()) << resealed.error();
    ASSERT_TRUE(resealed->starts_with(crypto::FIELD_V3_PREFIX));
    auto opened = crypto::reveal_continuity_bytes_with_store(db(), m_store, bound, *resealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), R"({"note":"PLAINMARK receipt"})");
    // A v3 value that opens comes back unchanged.
    auto again = crypto::reseal_unbound_continuity_for_account_migration(db(), m_store, bound, *resealed);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *resealed);

    struct Case {
        const char* name;
        std::function<void(crypto::ContinuityFieldBinding&)> change;
    };
    const Case cases[] = {
        {"no account", [](auto& b) { b.account_ref.reset(); }},
        {"account with a leading zero", [](auto& b) { b.account_ref = "account.042"; }},
        {"no revision", [](auto& b) { b.revision.reset(); }},
        {"no device", [](auto& b) { b.source_device_id.reset(); }},
        {"other record", [](auto& b) { b.entity_id = "rcpt-2"; }},
        {"other field", [](auto& b) { b.field = "detail"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = bound;
        c.change(changed);
        auto refused = crypto::reseal_unbound_continuity_for_account_migration(db(), m_store, changed, stored);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), crypto::AUTHENTICATION_FAILED);
    }
    auto recorded = crypto::account_binding_migration_recorded(db());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_FALSE(*recorded);
}

// The migration stopped hard at each of its failpoints by a child process,
// then run again here: it completes, nothing is lost, nothing is left in
// plaintext. Half the stops end the child at once, half crash it.
TEST_F(AtRestTest, HardStopAtEveryFailpointResumesWithoutLoss) {
    using talix::failpoint::Action;
    struct Stop {
        const char* failpoint;
        Action action;
        bool before_commit;  // a stop before the staging commit leaves no state and no key row
    };
    const Stop stops[] = {
        {"at_rest.preflight", Action::exit, true},
        {"at_rest.schema_staged", Action::abort, true},
        {"at_rest.backfilled", Action::exit, true},
        {"at_rest.verified", Action::abort, true},
        {"at_rest.staging_committed", Action::exit, false},
        {"at_rest.checkpointed", Action::abort, false},
        {"at_rest.rewritten", Action::exit, false},
        {"at_rest.sanitized", Action::abort, false},
        {"at_rest.completion_recorded", Action::exit, false},
        {"at_rest.completed", Action::abort, false},
    };
    const auto keyring_env = KeyringEnvironment::session().child_environment();
    const auto env = talix::test::environment_with(keyring_env);
    for (const Stop& stop : stops) {
        SCOPED_TRACE(talix::failpoint::setting_text(stop.failpoint, stop.action));
        // A fresh database per failpoint.
        TearDown();
        SetUp();
        plant_plaintext();

        auto stopped =
            talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_AT_REST_CRASH_HELPER), db_path()},
                                          stop.failpoint, stop.action, keyring_env);
        ASSERT_TRUE(stopped.has_value()) << stopped.error();

        if (stop.before_commit) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ondova_continuity_crypto_keys'"), 0);
        } else {
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
        }

        // The restart: the helper runs the step to the end, then this process
        // runs the whole schema over it.
        auto rerun = talix::test::run_command({talix::test::in_build_tree(TALIX_AT_REST_CRASH_HELPER), db_path()},
                                              std::chrono::seconds(120), env);
        ASSERT_TRUE(rerun.has_value()) << rerun.error();
        EXPECT_EQ(rerun->exit_code, 0) << rerun->output;
        EXPECT_EQ(text("SELECT phase FROM ondova_continuity_crypto_migration_state"), "complete");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 7"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
        expect_sealed_without_loss();
        auto verified = crypto::verify_continuity_crypto_storage(db(), m_store);
        EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error());
        auto applied = migrations::apply(db(), &m_migration);
        EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error());
    }
}

}  // namespace migration_test
}  // namespace talix::ondova::at_rest_testing
