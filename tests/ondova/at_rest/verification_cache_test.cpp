// What the protected storage costs per operation with the real keyring: each
// migration run, verification pass and command reads a data key once, and a
// verified database that has not changed is not verified again on the next
// initialisation, signed in or signed out. Any change to what the pass reads
// (sealed values, their binding columns, rows added or removed, the key
// registry, the at-rest state, the migration ledger) is verified afresh; a
// write to a verified table stays a change even when a later write undoes it
// (the change log names the row until a check has verified it).
#include "ondova/at_rest/fixture.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::at_rest_testing {
namespace verification_cache_test {

using crypto::ContinuityVerificationMode;

// The durable authority table as version 8 creates it, for tests that stop
// after version 7 and still need an account (or none) to key the cache.
constexpr std::string_view AUTHORITY_SQL =
    "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY CHECK (id = 'default'), active_account_ref TEXT, "
    "authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "INSERT INTO ondova_account_authority VALUES ('default', 'account.42', 1, 'active', '2026-01-01T00:00:00Z');";

constexpr std::string_view SIGN_OUT_SQL =
    "UPDATE ondova_account_authority SET active_account_ref = NULL, authority_revision = authority_revision + 1, "
    "transition_state = 'signed_out'";

TEST_F(AtRestTest, EachOperationReadsItsDataKeyFromTheKeyringOnce) {
    plant_plaintext();
    CountingKeyStore counting(m_store);
    migrations::ContinuityAtRestCryptoMigration migration(counting);

    // The whole migration: the preflight's read-back is its only read,
    // although it seals and verifies every planted value several times.
    const auto* entry = migrations::find_migration(migrations::AT_REST_CRYPTO_VERSION);
    ASSERT_TRUE(migration.migrate(db(), *entry, migrations::current_checksum(*entry)).has_value());
    EXPECT_EQ(counting.stores, 1);
    EXPECT_EQ(counting.loads, 1);
    auto verified = crypto::verify_continuity_crypto_storage(db(), counting);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_GT(verified->protected_field_count, 10u);
    EXPECT_EQ(counting.loads, 2) << "one verification pass, one read";

    ASSERT_TRUE(db().exec(AUTHORITY_SQL).has_value());
    crypto::invalidate_continuity_verification_cache_for(db());
    ASSERT_TRUE(migration.verify_completed(db()).has_value());
    EXPECT_EQ(counting.loads, 3) << "one re-check, one read";
    ASSERT_TRUE(migration.verify_completed(db()).has_value());
    EXPECT_EQ(counting.loads, 3) << "an unchanged, verified database is not read again";
    expect_sealed_without_loss();
}

TEST_F(AtRestTest, UnchangedVerifiedDatabaseIsNotVerifiedAgainSignedInOrOut) {
    for (const bool signed_in : {true, false}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        TearDown();
        SetUp();
        plant_plaintext();
        ASSERT_TRUE(migrations::apply(db(), &m_migration).has_value());
        if (!signed_in) {
            ASSERT_TRUE(db().exec(SIGN_OUT_SQL).has_value());
        }

        // Each run is one initialisation on its own connection, as start-up
        // and every later workspace initialisation make them.
        CountingKeyStore counting(m_store);
        migrations::ContinuityAtRestCryptoMigration migration(counting);
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE(run);
            auto connection = open_connection();
            ASSERT_TRUE(connection.has_value()) << connection.error();
            auto applied = migrations::apply(*connection, &migration);
            ASSERT_TRUE(applied.has_value()) << applied.error();
            // The first run verifies (and reads the key once); the others find it verified.
            EXPECT_EQ(counting.loads, 1);
        }
        const auto key = crypto::continuity_verification_key(db(), ContinuityVerificationMode::Unbound);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->account_ref.has_value(), signed_in);
    }
}

TEST_F(AtRestTest, AnyChangeToWhatThePassReadsIsVerifiedAfresh) {
    plant_plaintext();
    ASSERT_TRUE(run_v7().has_value());
    ASSERT_TRUE(db().exec(AUTHORITY_SQL).has_value());
    crypto::invalidate_continuity_verification_cache_for(db());
    ASSERT_TRUE(m_migration.verify_completed(db()).has_value());
    const auto verified = crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound);
    ASSERT_TRUE(verified.has_value());

    // Each change is made on another connection (as another writer would) and
    // then undone byte for byte. Undoing a change to the key registry, the
    // state or the ledger makes the old entry valid again; a row of a verified
    // table written twice waits for a check all the same.
    auto other = open_connection();
    ASSERT_TRUE(other.has_value()) << other.error();
    const struct {
        const char* name;
        const char* change;
        const char* undo;
        bool undo_restores = false;
    } cases[] = {
        {"a sealed ledger value", "UPDATE ondova_continuity_ledger SET payload_json = payload_json || 'A' WHERE "
                                  "event_id = 'evt-1'",
         "UPDATE ondova_continuity_ledger SET payload_json = substr(payload_json, 1, length(payload_json) - 1) "
         "WHERE event_id = 'evt-1'"},
        {"a sealed projection value", "UPDATE ondova_continuity_messages SET protected_json = protected_json || 'A'",
         "UPDATE ondova_continuity_messages SET protected_json = substr(protected_json, 1, "
         "length(protected_json) - 1)"},
        {"a binding column", "UPDATE ondova_continuity_conflicts SET revision = revision + 1",
         "UPDATE ondova_continuity_conflicts SET revision = revision - 1"},
        {"a value set to NULL", "CREATE TEMP TABLE kept AS SELECT encryption_json FROM "
                                "ondova_continuity_blob_manifests WHERE blob_id = 'blob-2'; UPDATE "
                                "ondova_continuity_blob_manifests SET encryption_json = NULL WHERE blob_id = 'blob-2'",
         "UPDATE ondova_continuity_blob_manifests SET encryption_json = (SELECT encryption_json FROM kept) WHERE "
         "blob_id = 'blob-2'; DROP TABLE kept"},
        {"a row removed", "CREATE TEMP TABLE kept AS SELECT * FROM main.ondova_continuity_idempotency; DELETE FROM "
                          "main.ondova_continuity_idempotency",
         "INSERT INTO main.ondova_continuity_idempotency SELECT * FROM kept; DROP TABLE kept"},
        {"a row added", "INSERT INTO ondova_continuity_receipts (receipt_id, request_id, device_id, kind, status, "
                        "receipt_json, created_at) SELECT 'rcpt-new', 'r', device_id, kind, status, receipt_json, "
                        "created_at FROM ondova_continuity_receipts",
         "DELETE FROM ondova_continuity_receipts WHERE receipt_id = 'rcpt-new'"},
        {"a participant row", "UPDATE ondova_continuity_conversation_participants SET origin_device_id = "
                              "origin_device_id || 'A' WHERE participant_id = 'p-1'",
         "UPDATE ondova_continuity_conversation_participants SET origin_device_id = substr(origin_device_id, 1, "
         "length(origin_device_id) - 1) WHERE participant_id = 'p-1'"},
        {"the key registry", "UPDATE ondova_continuity_crypto_keys SET status = 'decrypt_only'",
         "UPDATE ondova_continuity_crypto_keys SET status = 'active'", true},
        {"the at-rest state", "UPDATE ondova_continuity_crypto_migration_state SET phase = 'verified'",
         "UPDATE ondova_continuity_crypto_migration_state SET phase = 'complete'", true},
        {"a ledger row added", "INSERT INTO ondova_schema_migrations VALUES (99, 'x', '2026-01-01T00:00:00Z')",
         "DELETE FROM ondova_schema_migrations WHERE version = 99", true},
        {"a recorded checksum", "UPDATE ondova_schema_migrations SET checksum = upper(checksum) WHERE version = 7",
         "UPDATE ondova_schema_migrations SET checksum = lower(checksum) WHERE version = 7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = crypto::continuity_verification_key(db(), ContinuityVerificationMode::Unbound);
        ASSERT_TRUE(before.has_value());
        auto changed = other->exec(c.change);
        ASSERT_TRUE(changed.has_value()) << changed.error();
        EXPECT_FALSE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound));
        EXPECT_NE(crypto::continuity_verification_key(db(), ContinuityVerificationMode::Unbound), before);
        auto undone = other->exec(c.undo);
        ASSERT_TRUE(undone.has_value()) << undone.error();
        EXPECT_EQ(crypto::continuity_verification_key(db(), ContinuityVerificationMode::Unbound) == before,
                  c.undo_restores);
    }
    // Back where the check left it, the key registry, state and ledger
    // undone: only the verified tables' writes wait for a check.
    EXPECT_FALSE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound));
    ASSERT_TRUE(m_migration.verify_completed(db()).has_value());
    EXPECT_TRUE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound));

    // A damaged value after a successful check is found by the next one.
    CountingKeyStore counting(m_store);
    migrations::ContinuityAtRestCryptoMigration migration(counting);
    ASSERT_TRUE(other->exec("UPDATE ondova_continuity_entities SET payload_json = (SELECT payload_json FROM "
                            "ondova_continuity_ledger WHERE event_id = 'evt-1')")
                    .has_value());
    auto failed = migration.verify_completed(db());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), crypto::AUTHENTICATION_FAILED);
    EXPECT_EQ(counting.loads, 1);
}

}  // namespace verification_cache_test
}  // namespace talix::ondova::at_rest_testing
