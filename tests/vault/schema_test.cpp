// The vault schema on a real workspace database: the ledger of the two
// frozen migrations, the drift error, the single device identity, the
// staging of provider-setup pointers into the legacy quarantine, and the
// constraints the database itself enforces.
#include <gtest/gtest.h>

#include "storage/sqlite.h"
#include "vault/schema.h"
#include "vault_fixture.h"

namespace talix::vault {
namespace schema_test {

using vault_fixture::VaultSuite;

class VaultSchema : public VaultSuite {
protected:
    void provider_row(int account, const std::string& provider, const std::string& method, const char* ref,
                      int revision = 3) {
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref,"
             " status, assistant_available, state_revision, updated_at) VALUES ('default', 1, '" +
             provider + "', '" + method + "', " + std::to_string(account) + ", " +
             (ref ? "'" + std::string(ref) + "'" : std::string("NULL")) + ", 'verified', 1, " +
             std::to_string(revision) + ", '2026-01-0" + std::to_string(account % 9 + 1) + "T00:00:00Z')");
    }
    Result<void> initialize() {
        auto connection = db();
        return initialize_schema(connection);
    }
};

// The released texts are frozen: a changed byte changes these digests, and
// every database that applied the old text would then refuse to open.
TEST_F(VaultSchema, AFreshDatabaseRecordsItsFrozenMigrationsAndOneDeviceIdentity) {
    EXPECT_EQ(text("SELECT checksum FROM vault_schema_migrations WHERE version = 1"), hex_sha256(migration_1_text()));
    EXPECT_EQ(text("SELECT checksum FROM vault_schema_migrations WHERE version = 2"), hex_sha256(migration_2_text()));
    EXPECT_EQ(hex_sha256(migration_1_text()), "133d547f71cfe270f306e8ee4a2782ee3b4d1bf012174ecfee137831769ea9c8");
    EXPECT_EQ(hex_sha256(migration_2_text()), "ca877704ed864c08da4d12293aae11c22b8f7eebfb014afd5569941557ba3a82");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_device_identity"), 1);
    const auto device = text("SELECT device_id FROM vault_device_identity");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->size(), 46u);
    EXPECT_TRUE(device->starts_with("talix.desktop."));

    const auto applied = text("SELECT group_concat(version || ':' || applied_at) FROM vault_schema_migrations");
    ASSERT_TRUE(initialize()) << "a second run";
    EXPECT_EQ(text("SELECT group_concat(version || ':' || applied_at) FROM vault_schema_migrations"), applied);
    EXPECT_EQ(text("SELECT device_id FROM vault_device_identity"), device);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_schema_migrations WHERE version = 3"), 1) << "the health reason";
    // A ledger row of a version this program does not know is ignored.
    exec("INSERT INTO vault_schema_migrations VALUES (4, 'x', '2026-01-01T00:00:00Z')");
    EXPECT_TRUE(initialize());
}

TEST_F(VaultSchema, ADriftedChecksumStopsTheStepBeforeLaterVersions) {
    exec("DELETE FROM vault_schema_migrations WHERE version = 2");
    exec("UPDATE vault_schema_migrations SET checksum = '" + std::string(64, '0') + "' WHERE version = 1");
    auto connection = db();
    auto done = initialize_schema(connection);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "vault migration checksum drift for version 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_schema_migrations WHERE version = 2"), 0);
    {
        vault_fixture::FaultySecretStore secrets(m_root);
        auto opened = VaultStore::open(connection, "account.7", secrets);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "vault migration checksum drift for version 1");
    }
}

TEST_F(VaultSchema, ProviderSetupPointersAreStagedOnceWithTheirProviderNames) {
    struct Case {
        int account;
        std::string provider;
        std::string method;
        const char* ref;
        const char* provider_id;  // none when nothing is staged
        const char* label;
    };
    const Case cases[] = {
        {11, " Open AI ", "api_key", "ref-openai", "openai", "OpenAI"},
        {12, "xAI/Grok", "api_key", "ref-grok", "grok", "Grok"},
        {13, "Google Gemini", "api_key", "ref-gemini", "gemini", "Google Gemini"},
        {14, "My Provider", "api_key", "ref-mine", "my-provider", "My Provider"},
        {15, "Claude", "oauth", "ref-claude", "anthropic", "Anthropic"},
        {16, "openai", "api_key", nullptr, nullptr, nullptr},
        {17, "openai", "api_key", "", nullptr, nullptr},
        {18, "openai", "api_key", "   ", nullptr, nullptr},
    };
    for (const Case& c : cases) provider_row(c.account, c.provider, c.method, c.ref);
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(initialize()) << "staging twice";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        const std::string where = " FROM vault_legacy_quarantine WHERE legacy_owner_account_ref = 'account." +
                                  std::to_string(c.account) + "'";
        if (!c.provider_id) {
            EXPECT_EQ(count("SELECT COUNT(*)" + where), 0);
            continue;
        }
        EXPECT_EQ(count("SELECT COUNT(*)" + where), 1);
        EXPECT_EQ(text("SELECT provider_id" + where), c.provider_id);
        EXPECT_EQ(text("SELECT provider_label" + where), c.label);
        EXPECT_EQ(text("SELECT credential_kind" + where), c.method);
        EXPECT_EQ(text("SELECT secret_service" + where),
                  c.method == "oauth" ? "TALIX_OS_PROVIDER_OAUTH_TOKEN" : "TALIX_OS_PROVIDER_SECRET");
        EXPECT_EQ(text("SELECT secret_ref" + where), c.ref);
        EXPECT_EQ(text("SELECT status" + where), "pending_claim");
        EXPECT_EQ(count("SELECT source_revision" + where), 3);
        EXPECT_EQ(text("SELECT created_at = updated_at" + where), "1");
        auto id = text("SELECT quarantine_id" + where);
        ASSERT_TRUE(id);
        EXPECT_TRUE(validate_quarantine_id(*id)) << *id;
    }
    // A claimed row is never reset by a later staging.
    exec("UPDATE vault_legacy_quarantine SET status = 'claimed', claimed_account_ref = 'account.11'"
         " WHERE secret_ref = 'ref-openai'");
    ASSERT_TRUE(initialize());
    EXPECT_EQ(text("SELECT status FROM vault_legacy_quarantine WHERE secret_ref = 'ref-openai'"), "claimed");
    EXPECT_EQ(text("SELECT claimed_account_ref FROM vault_legacy_quarantine WHERE secret_ref = 'ref-openai'"),
              "account.11");
}

// Regression: a provider setup saved during a session was staged only by
// the next start's schema step, one more write at that start. The setup's
// own write stages it now, and the start after finds nothing to write.
TEST_F(VaultSchema, ASetupSavedAfterTheSchemaIsStagedByItsOwnWriteAndTheNextRunWritesNothing) {
    const std::string where = " FROM vault_legacy_quarantine WHERE legacy_owner_account_ref = 'account.21'";
    provider_row(21, "openai", "api_key", "ref-saved");
    EXPECT_EQ(count("SELECT COUNT(*)" + where), 1) << "staged by the setup's insert";
    const auto id = text("SELECT quarantine_id" + where);
    exec("UPDATE vault_legacy_quarantine SET status = 'claimed', claimed_account_ref = 'account.21'"
         " WHERE secret_ref = 'ref-saved'");

    struct Case {
        const char* name;
        std::string write;
        std::int64_t rows;  // staged rows of the account afterwards
    };
    const Case cases[] = {
        // OR REPLACE hands its conflict rule to the trigger: the claimed row
        // must still stay as it is.
        {"the same pointer written again with OR REPLACE", "", 1},
        {"another pointer", "UPDATE provider_state SET credential_ref = 'ref-next' WHERE owner_account_id = 21", 2},
        {"the pointer cleared", "UPDATE provider_state SET credential_ref = NULL WHERE owner_account_id = 21", 2},
        {"only the status changed", "UPDATE provider_state SET status = 'stored_unverified' WHERE owner_account_id = 21",
         2},
        {"OAuth over the same locator", "UPDATE provider_state SET method = 'oauth', credential_ref = 'ref-next' "
                                        "WHERE owner_account_id = 21", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write.empty()) provider_row(21, "openai", "api_key", "ref-saved", 4);
        else exec(c.write);
        EXPECT_EQ(count("SELECT COUNT(*)" + where), c.rows);
        EXPECT_EQ(text("SELECT status FROM vault_legacy_quarantine WHERE secret_ref = 'ref-saved'"), "claimed");
        EXPECT_EQ(text("SELECT quarantine_id FROM vault_legacy_quarantine WHERE secret_ref = 'ref-saved'"), id);
    }
    EXPECT_EQ(text("SELECT secret_service FROM vault_legacy_quarantine WHERE secret_ref = 'ref-next' AND "
                   "credential_kind = 'oauth'"),
              "TALIX_OS_PROVIDER_OAUTH_TOKEN");

    auto connection = db();
    const auto changes = [&] {
        auto n = connection.query_one("SELECT total_changes()",
                                      [](const storage::Statement& row) { return row.column_int64(0); });
        return n && *n ? **n : -1;
    };
    const std::int64_t before = changes();
    ASSERT_TRUE(initialize_schema(connection));
    EXPECT_EQ(changes(), before) << "the schema step wrote what the setup had staged";
}

TEST_F(VaultSchema, AStoredDeviceIdThatBreaksTheRuleStopsEveryOpening) {
    exec("UPDATE vault_device_identity SET device_id = 'bad id'");
    auto connection = db();
    vault_fixture::FaultySecretStore secrets(m_root);
    auto opened = VaultStore::open(connection, "account.7", secrets);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "vault_device_id_invalid");
}

TEST_F(VaultSchema, TheDatabaseEnforcesOneDefaultTheOwnerRuleAndTheDeferredReceiptReference) {
    const auto entry = [](const std::string& id, const std::string& owner, int is_default) {
        return "INSERT INTO vault_entries VALUES ('" + owner + "', 'vault.entry." + id +
               "', 'openai', 'OpenAI', 'Key', 'api_key', 'TALIX_OS_PROVIDER_SECRET', 'loc-" + id + "', 0, " +
               std::to_string(is_default) +
               ", 'unverified', '[]', 'unknown', NULL, 'talix.desktop.x', 'local', 'desktop-only', 'local-only',"
               " 'active', 1, NULL, 't', 't', NULL, NULL)";
    };
    auto connection = db();
    ASSERT_TRUE(connection.exec(entry(std::string(32, 'a'), "account.7", 1)));
    EXPECT_FALSE(connection.exec(entry(std::string(32, 'b'), "account.7", 1))) << "a second active default";
    for (const char* owner : {"account.007", "account.0", "account.", "acct.7", "account.7x"}) {
        SCOPED_TRACE(owner);
        EXPECT_FALSE(connection.exec(entry(std::string(32, 'c'), owner, 0)));
    }
    const std::string receipt =
        "INSERT INTO vault_operation_receipts VALUES ('account.7', 'vault.receipt.r', 'request-1', 'h', 'create',"
        " 'vault.entry." + std::string(32, 'd') + "', 'openai', 'stored', 'x', 't')";
    ASSERT_TRUE(connection.exec("BEGIN"));
    ASSERT_TRUE(connection.exec(receipt));
    ASSERT_TRUE(connection.exec(entry(std::string(32, 'd'), "account.7", 0)));
    EXPECT_TRUE(connection.exec("COMMIT")) << "the entry may follow its receipt in one transaction";
    ASSERT_TRUE(connection.exec("BEGIN"));
    ASSERT_TRUE(connection.exec(
        "INSERT INTO vault_operation_receipts VALUES ('account.7', 'vault.receipt.s', 'request-2', 'h', 'create',"
        " 'vault.entry." + std::string(32, 'e') + "', 'openai', 'stored', 'x', 't')"));
    EXPECT_FALSE(connection.exec("COMMIT")) << "a receipt whose entry never comes";
    (void)connection.exec("ROLLBACK");
}

}  // namespace schema_test
}  // namespace talix::vault
