// The lane provider resolution on a real SQLite database: the provider setup
// row answers for an owner without vault entries, the vault's best verified
// local entry answers otherwise, and bad requests get their sentences. The
// assistant's own lane also runs on the built-in model the setup chose,
// checked against a real model folder in the test's workspace.
#include "vault/lane_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "common/account_ref.h"
#include "ruvek/local_model/local_model.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::vault {
namespace lane_provider_test {

constexpr const char* OWNER = "account.7";

class LaneProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-lane-provider");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto db = storage::Connection::open((m_dir->path() / "talix.db").string());
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        exec("CREATE TABLE provider_state (id TEXT NOT NULL, provider TEXT NOT NULL, method TEXT NOT NULL,"
             " owner_account_id INTEGER NOT NULL, credential_ref TEXT, status TEXT NOT NULL,"
             " assistant_available INTEGER NOT NULL)");
    }

    void exec(const std::string& sql) {
        auto done = m_db->exec(sql);
        ASSERT_TRUE(done) << done.error() << "\n" << sql;
    }

    void setup_row(const std::string& values) {
        exec("DELETE FROM provider_state");
        exec("INSERT INTO provider_state VALUES ('default', " + values + ")");
    }

    void create_vault_table() {
        exec("CREATE TABLE vault_entries (entry_id TEXT, owner_account_ref TEXT, provider_id TEXT, provider_label TEXT,"
             " credential_kind TEXT, secret_ref TEXT, status TEXT, health_state TEXT, device_availability TEXT,"
             " is_default INTEGER, priority INTEGER,"
             " secret_service TEXT GENERATED ALWAYS AS ('TALIX_OS_PROVIDER_SECRET') VIRTUAL,"
             " friendly_label TEXT GENERATED ALWAYS AS ('Key ' || entry_id) VIRTUAL,"
             // The provider refused the key of e6 on its last check.
             " health_reason TEXT GENERATED ALWAYS AS (CASE WHEN entry_id = 'e6' THEN 'provider_refused_key' END)"
             " VIRTUAL)");
    }

    Result<std::optional<LaneProvider>> resolve_core() {
        return resolve_core_lane_provider(*m_db, OWNER, [this] {
            return ruvek::local_model::active_model(m_dir->path()).has_value();
        });
    }

    Result<std::optional<LaneProvider>> resolve(std::optional<std::string> provider = std::nullopt,
                                                std::optional<std::string> kind = std::nullopt,
                                                std::string owner = OWNER) {
        return resolve_lane_provider_with_kind(*m_db, owner, provider, kind);
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

const LaneProvider OPENAI_KEY{"openai", "api_key", "account:7:provider:openai:secret-1", "legacy_verified", true};
const LaneProvider BUILT_IN_MODEL{"local", "local", std::nullopt, "verified", true};
const std::string BUILT_IN_ROW = "'local', 'local', 7, NULL, 'verified', 1";

TEST_F(LaneProviderTest, WithoutVaultEntriesTheProviderSetupAnswersOnlyWhenUsable) {
    struct Case {
        const char* name;
        std::string row;  // provider, method, owner, credential_ref, status, assistant_available
        std::optional<std::string> provider;
        std::optional<std::string> kind;
        std::optional<LaneProvider> expected;
    };
    const std::string key_row = "'openai', 'api_key', 7, 'account:7:provider:openai:secret-1', 'verified', 1";
    const Case cases[] = {
        {"a verified key", key_row, std::nullopt, std::nullopt, OPENAI_KEY},
        {"inherit is any provider", key_row, "Inherit", "", OPENAI_KEY},
        {"the requested provider by alias", key_row, " Codex ", "api_key", OPENAI_KEY},
        {"a connected sign-in, its label as stored",
         "'x.ai', 'oauth', 7, 'oauth-ref', 'oauth_connected', 1", std::nullopt, std::nullopt,
         LaneProvider{"x.ai", "oauth", "oauth-ref", "legacy_verified", true}},
        {"not verified yet", "'openai', 'api_key', 7, 'r', 'stored_unverified', 1", std::nullopt, std::nullopt,
         std::nullopt},
        {"assistant not available", "'openai', 'api_key', 7, 'r', 'verified', 0", std::nullopt, std::nullopt,
         std::nullopt},
        {"not an execution provider", "'anthropic', 'api_key', 7, 'r', 'verified', 1", std::nullopt, std::nullopt,
         std::nullopt},
        {"no credential reference", "'openai', 'api_key', 7, NULL, 'verified', 1", std::nullopt, std::nullopt,
         std::nullopt},
        // Lanes that name a provider or a kind, and this resolution, run on
        // execution providers only.
        {"the built-in model", BUILT_IN_ROW, std::nullopt, std::nullopt, std::nullopt},
        {"the built-in model for a named provider", BUILT_IN_ROW, "openai", std::nullopt, std::nullopt},
        {"another kind asked", key_row, std::nullopt, "oauth", std::nullopt},
        {"another provider asked", key_row, "grok", std::nullopt, std::nullopt},
        {"another account's row", "'openai', 'api_key', 8, 'r', 'verified', 1", std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup_row(c.row);
        auto chosen = resolve(c.provider, c.kind);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, c.expected);
    }
}

TEST_F(LaneProviderTest, BadRequestsGetTheirSentences) {
    setup_row("'openai', 'api_key', 7, 'r', 'verified', 1");
    struct Case {
        const char* name;
        std::string owner;
        std::optional<std::string> provider;
        std::optional<std::string> kind;
        std::string_view error;
    };
    const Case cases[] = {
        {"owner not canonical", "account.07", std::nullopt, std::nullopt, common::ACCOUNT_REF_NOT_CANONICAL},
        {"kind in another letter case", OWNER, std::nullopt, "OAuth", CREDENTIAL_KIND_UNKNOWN},
        {"kind unknown", OWNER, std::nullopt, "password", CREDENTIAL_KIND_UNKNOWN},
        {"provider not an execution provider", OWNER, "anthropic", std::nullopt, PROVIDER_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = resolve(c.provider, c.kind, c.owner);
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error(), c.error);
    }
}

TEST_F(LaneProviderTest, VaultEntriesTakeOverFromTheProviderSetup) {
    setup_row("'openai', 'api_key', 7, 'legacy-ref', 'verified', 1");
    create_vault_table();
    // Only tombstoned entries: the setup still answers.
    exec("INSERT INTO vault_entries VALUES ('e0', 'account.7', 'openai', 'OpenAI', 'api_key', 's0', 'tombstoned',"
         " 'verified', 'local', 0, 0)");
    auto chosen = resolve();
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(*chosen);
    EXPECT_TRUE((*chosen)->legacy);

    // A degraded default is skipped for the best verified local entry.
    exec("INSERT INTO vault_entries VALUES ('e1', 'account.7', 'openai', 'OpenAI', 'api_key', 's1', 'active',"
         " 'degraded', 'local', 1, 0)");
    exec("INSERT INTO vault_entries VALUES ('e2', 'account.7', 'openrouter', 'OpenRouter', 'api_key', 's2', 'active',"
         " 'verified', 'local', 0, 5)");
    exec("INSERT INTO vault_entries VALUES ('e3', 'account.7', 'grok', 'Grok', 'oauth', 's3', 'active',"
         " 'verified', 'local', 0, 1)");
    exec("INSERT INTO vault_entries VALUES ('e4', 'account.7', 'anthropic', 'Anthropic', 'api_key', 's4', 'active',"
         " 'verified', 'local', 0, 0)");
    chosen = resolve();
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ(**chosen, (LaneProvider{"Grok", "oauth", "s3", "verified", false, "Key e3"}));
    chosen = resolve(std::nullopt, "api_key");
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ((*chosen)->provider, "OpenRouter");

    // Regression: an entry that could not serve (added to the vault and not
    // verified, here degraded) ended the fallback, and every turn then
    // stopped unverified while the setup's key still worked. No entry
    // serves an OpenAI lane, so the setup's verified key does.
    chosen = resolve("openai");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::optional<LaneProvider>(LaneProvider{"openai", "api_key", "legacy-ref", "legacy_verified", true}));
    exec("INSERT INTO vault_entries VALUES ('e5', 'account.7', 'openai', 'OpenAI', 'api_key', 's5', 'active',"
         " 'unverified', 'local', 1, 0)");
    chosen = resolve("openai");
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_TRUE((*chosen)->legacy);
    // Where neither serves, nothing does.
    setup_row("'openai', 'api_key', 7, 'legacy-ref', 'unverified', 1");
    chosen = resolve("openai");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_FALSE(*chosen);
}

// Regression: once every entry was tombstoned the lane fell back to the
// provider setup's pointer even when that pointer had been claimed into the
// vault, and deleting the claimed entry deletes that very keyring item: the
// lane got a "legacy_verified" credential that no longer exists.
TEST_F(LaneProviderTest, APointerClaimedIntoTheVaultNoLongerServesTheLane) {
    setup_row("'openai', 'api_key', 7, 'legacy-ref', 'verified', 1");
    create_vault_table();
    exec("INSERT INTO vault_entries VALUES ('e0', 'account.7', 'openai', 'OpenAI', 'api_key', 'legacy-ref',"
         " 'tombstoned', 'revoked', 'local', 0, 0)");
    exec("CREATE TABLE vault_legacy_quarantine (secret_service TEXT, secret_ref TEXT, status TEXT)");
    struct Case {
        const char* status;
        const char* service;
        bool legacy_answers;
    };
    const Case cases[] = {
        {"pending_claim", "TALIX_OS_PROVIDER_SECRET", true},
        {"claimed", "TALIX_OS_PROVIDER_OAUTH_TOKEN", true},  // another item: not this pointer
        {"claimed", "TALIX_OS_PROVIDER_SECRET", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.service);
        exec("DELETE FROM vault_legacy_quarantine");
        exec(std::string("INSERT INTO vault_legacy_quarantine VALUES ('") + c.service + "', 'legacy-ref', '" +
             c.status + "')");
        auto chosen = resolve();
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->has_value(), c.legacy_answers);
    }

    // While the claiming entry is kept (claimed, not verified yet), the
    // vault keeps the item, so the setup's verified key still serves.
    exec("INSERT INTO vault_entries VALUES ('e1', 'account.7', 'openai', 'OpenAI', 'api_key', 'legacy-ref',"
         " 'active', 'unverified', 'local', 1, 0)");
    auto chosen = resolve();
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_TRUE(*chosen);
    EXPECT_EQ((*chosen)->status, "legacy_verified");
}

// Regression: a verified vault key whose keyring item was deleted behind
// the program's back still served the lane, so every turn failed with no
// request sent while the setup's verified key sat unused.
TEST_F(LaneProviderTest, AVaultKeyGoneFromTheKeyringIsPassedOverAndNamed) {
    create_vault_table();
    const std::string usable_setup = "'openai', 'api_key', 7, 'legacy-ref', 'verified', 1";
    const std::string no_setup = "'openai', 'api_key', 7, 'legacy-ref', 'not_configured', 0";
    struct Case {
        const char* name;
        std::string setup;
        std::vector<std::string> entries;  // VALUES rows
        std::set<std::string> gone;        // locators the keyring no longer holds
        bool keyring_answers;
        std::optional<LaneProvider> expected;
        LaneKeyNotes notes;
    };
    const std::string e1 = "('e1', 'account.7', 'openai', 'OpenAI', 'api_key', 's1', 'active', 'verified', 'local', 1, 0)";
    const std::string e2 =
        "('e2', 'account.7', 'openrouter', 'OpenRouter', 'api_key', 's2', 'active', 'verified', 'local', 0, 5)";
    const std::string e3 =
        "('e3', 'account.7', 'openai', 'OpenAI', 'api_key', 's3', 'active', 'unverified', 'local', 0, 0)";
    const std::string e4 = "('e4', 'account.7', 'openai', 'OpenAI', 'api_key', 's4', 'active', 'verified', 'local', 0, 5)";
    const std::string e6 =
        "('e6', 'account.7', 'openai', 'OpenAI', 'api_key', 's6', 'active', 'degraded', 'local', 0, 0)";
    const LaneProvider setup_key{"openai", "api_key", "legacy-ref", "legacy_verified", true};
    const Case cases[] = {
        {"the default's key is gone: the provider's next key serves", usable_setup, {e1, e4}, {"s1"}, true,
         LaneProvider{"OpenAI", "api_key", "s4", "verified", false, "Key e4"}, {.missing_key = "Key e1"}},
        {"the default's key is gone: another provider's key does not serve", usable_setup, {e1, e2}, {"s1"}, true,
         setup_key, {.missing_key = "Key e1"}},
        {"the only key is gone: the setup's verified key serves", usable_setup, {e1}, {"s1"}, true, setup_key,
         {.missing_key = "Key e1"}},
        {"the only key is gone and no setup serves", no_setup, {e1}, {"s1"}, true, std::nullopt,
         {.missing_key = "Key e1"}},
        {"a keyring that cannot say leaves the entry serving", usable_setup, {e1}, {"s1"}, false,
         LaneProvider{"OpenAI", "api_key", "s1", "verified", false, "Key e1"}, {}},
        {"a key still there serves", usable_setup, {e1}, {}, true,
         LaneProvider{"OpenAI", "api_key", "s1", "verified", false, "Key e1"}, {}},
        {"nothing serves and a key waits for its check", no_setup, {e3}, {}, true, std::nullopt,
         {.unverified_key = "Key e3"}},
        // Regression: a key the provider refused was named as one waiting for its check.
        {"nothing serves and the provider refused the key", no_setup, {e6}, {}, true, std::nullopt,
         {.refused_key = "Key e6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup_row(c.setup);
        exec("DELETE FROM vault_entries");
        for (const std::string& row : c.entries) exec("INSERT INTO vault_entries VALUES " + row);
        const SecretPresence presence = [&](std::string_view service, std::string_view locator) -> Result<bool> {
            EXPECT_EQ(service, "TALIX_OS_PROVIDER_SECRET");
            if (!c.keyring_answers) return fail("vault_secure_storage_read_failed");
            return !c.gone.contains(std::string(locator));
        };
        LaneKeyNotes notes;
        auto chosen = resolve_core_lane_provider(*m_db, OWNER, {}, presence, &notes);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, c.expected);
        EXPECT_EQ(notes, c.notes);
    }
}

// Regression: with a verified OpenAI key in Key vault and a model server of
// the user's own set up and shown in use, the chat went to OpenAI carrying
// the server's model name: any verified vault key won over the setup. The
// setup decides the provider; a vault key serves only its own provider.
TEST_F(LaneProviderTest, TheChatGoesWhereTheSetupSaysWhateverKeysTheVaultHolds) {
    create_vault_table();
    struct Setup {
        const char* name;
        const char* row;  // provider, method, owner, credential_ref, status, assistant_available; "" for none
    };
    const Setup setups[] = {
        {"no setup", ""},
        {"a disconnected setup", "'', '', 7, NULL, 'not_configured', 0"},
        {"OpenAI's setup", "'openai', 'api_key', 7, 'setup-openai', 'verified', 1"},
        {"a server in use", "'openai_compatible', 'api_key', 7, 'server-ref', 'verified', 1"},
        {"a server not checked yet", "'openai_compatible', 'api_key', 7, 'server-ref', 'stored_unverified', 0"},
    };
    struct Key {
        const char* name;
        const char* row;  // a verified local vault entry; "" for none
    };
    const Key keys[] = {
        {"no vault key", ""},
        {"an OpenAI key", "'k-openai', 'account.7', 'openai', 'OpenAI', 'api_key', 's-openai', 'active', 'verified',"
                          " 'local', 1, 0"},
        {"an OpenRouter key", "'k-router', 'account.7', 'openrouter', 'OpenRouter', 'api_key', 's-router', 'active',"
                              " 'verified', 'local', 1, 0"},
    };
    // The secret that serves each pairing ("" for nothing), setups by row,
    // keys by column.
    const char* serving[5][3] = {
        {"", "s-openai", "s-router"},
        {"", "s-openai", "s-router"},
        {"setup-openai", "s-openai", "setup-openai"},
        {"server-ref", "server-ref", "server-ref"},
        {"", "", ""},
    };
    for (std::size_t si = 0; si < std::size(setups); ++si) {
        for (std::size_t ki = 0; ki < std::size(keys); ++ki) {
            SCOPED_TRACE(std::string(setups[si].name) + " with " + keys[ki].name);
            exec("DELETE FROM provider_state; DELETE FROM vault_entries");
            if (*setups[si].row) setup_row(setups[si].row);
            if (*keys[ki].row) exec(std::string("INSERT INTO vault_entries VALUES (") + keys[ki].row + ")");
            auto chosen = resolve_core();
            ASSERT_TRUE(chosen) << chosen.error();
            const std::string expected = serving[si][ki];
            if (expected.empty()) {
                EXPECT_FALSE(*chosen) << (*chosen)->provider;
                continue;
            }
            ASSERT_TRUE(*chosen);
            EXPECT_EQ((*chosen)->secret_locator, std::optional<std::string>(expected));
            EXPECT_EQ((*chosen)->legacy, !expected.starts_with("s-"));
        }
    }
}

// The workspace's model folder as a download leaves it: a manifest entry for
// the built-in id, the model file and the "active-model" pointer.
class CoreLaneTest : public LaneProviderTest {
protected:
    static constexpr std::uint64_t MODEL_BYTES = 4096;

    void SetUp() override {
        LaneProviderTest::SetUp();
        if (HasFatalFailure()) return;
        const auto models = ruvek::local_model::model_dir(m_dir->path());
        std::filesystem::create_directories(models);
        const nlohmann::json entry = {{"id", "tumbler"},
                                      {"label", "Test tumbler"},
                                      {"fileName", "tumbler.gguf"},
                                      {"sizeBytes", MODEL_BYTES},
                                      {"sizeLabel", "4 KB"},
                                      {"sha256", std::string(64, 'a')},
                                      {"url", "https://127.0.0.1:9/tumbler.gguf"},
                                      {"licenseName", "Apache-2.0"},
                                      {"licenseUrl", "https://127.0.0.1:9/license"},
                                      {"modelCardUrl", "https://127.0.0.1:9/card"},
                                      {"contextTokens", 4096},
                                      {"residentBytes", 1}};
        std::ofstream(models / "manifest.json")
            << nlohmann::json{{"schemaVersion", 1}, {"models", nlohmann::json::array({entry})}}.dump();
    }

    enum class Model { installed, missing, short_file, long_file, directory, not_active };

    void place_model(Model state) {
        const auto models = ruvek::local_model::model_dir(m_dir->path());
        std::filesystem::remove_all(models / "tumbler.gguf");
        std::filesystem::remove(models / "active-model");
        std::uint64_t size = MODEL_BYTES;
        if (state == Model::short_file) size = MODEL_BYTES - 1;
        if (state == Model::long_file) size = MODEL_BYTES + 1;
        if (state == Model::directory) std::filesystem::create_directory(models / "tumbler.gguf");
        else if (state != Model::missing) std::ofstream(models / "tumbler.gguf") << std::string(size, 'g');
        if (state != Model::not_active) std::ofstream(models / "active-model") << "tumbler\n";
    }
};

TEST_F(CoreLaneTest, TheChosenBuiltInModelServesWhileItsFileIsInPlace) {
    struct Case {
        const char* name;
        std::string row;  // provider, method, owner, credential_ref, status, assistant_available
        Model model;
        bool vault_key;  // the owner also keeps a verified vault key
        std::optional<LaneProvider> expected;
    };
    const std::string key_row = "'openai', 'api_key', 7, 'account:7:provider:openai:secret-1', 'verified', 1";
    const LaneProvider vault_key{"OpenAI", "api_key", "vault-secret", "verified", false, "Key e1"};
    const Case cases[] = {
        {"the model installed and active", BUILT_IN_ROW, Model::installed, false, BUILT_IN_MODEL},
        {"the model file deleted", BUILT_IN_ROW, Model::missing, false, std::nullopt},
        {"the model file one byte short", BUILT_IN_ROW, Model::short_file, false, std::nullopt},
        {"the model file one byte long", BUILT_IN_ROW, Model::long_file, false, std::nullopt},
        {"a folder in the model file's place", BUILT_IN_ROW, Model::directory, false, std::nullopt},
        {"no active model", BUILT_IN_ROW, Model::not_active, false, std::nullopt},
        // The user's choice of this computer wins over a stored key, and a
        // missing model never sends the conversation to that key instead.
        {"the model installed beside a vault key", BUILT_IN_ROW, Model::installed, true, BUILT_IN_MODEL},
        {"the model file cut short beside a vault key", BUILT_IN_ROW, Model::short_file, true, std::nullopt},
        {"the built-in choice not available to the assistant", "'local', 'local', 7, NULL, 'verified', 0",
         Model::installed, false, std::nullopt},
        {"the built-in choice not verified", "'local', 'local', 7, NULL, 'skipped', 1", Model::installed, false,
         std::nullopt},
        {"another provider with the built-in method", "'openai', 'local', 7, 'r', 'verified', 1", Model::installed,
         false, std::nullopt},
        {"another account chose the built-in model", "'local', 'local', 8, NULL, 'verified', 1", Model::installed,
         false, std::nullopt},
        {"an API key", key_row, Model::installed, false, OPENAI_KEY},
        {"an API key beside a vault key", key_row, Model::installed, true, vault_key},
        {"an OAuth sign-in", "'grok', 'oauth', 7, 'oauth-ref', 'oauth_connected', 1", Model::installed, false,
         LaneProvider{"grok", "oauth", "oauth-ref", "legacy_verified", true}},
        {"an OAuth sign-in still pending", "'grok', 'oauth', 7, 'oauth-ref', 'oauth_pending', 0", Model::installed,
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup_row(c.row);
        place_model(c.model);
        exec("DROP TABLE IF EXISTS vault_entries");
        if (c.vault_key) {
            create_vault_table();
            exec("INSERT INTO vault_entries VALUES ('e1', 'account.7', 'openai', 'OpenAI', 'api_key', 'vault-secret',"
                 " 'active', 'verified', 'local', 1, 0)");
        }
        auto chosen = resolve_core();
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, c.expected);
    }
}

TEST_F(CoreLaneTest, WithoutAModelCheckTheBuiltInChoiceServesNothing) {
    setup_row(BUILT_IN_ROW);
    place_model(Model::installed);
    auto chosen = resolve_core_lane_provider(*m_db, OWNER, BuiltInModelCheck{});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::nullopt);
}

TEST_F(CoreLaneTest, AnOwnerThatIsNotCanonicalIsRefused) {
    setup_row(BUILT_IN_ROW);
    place_model(Model::installed);
    auto chosen = resolve_core_lane_provider(*m_db, "account.07", [] { return true; });
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), common::ACCOUNT_REF_NOT_CANONICAL);
}

}  // namespace lane_provider_test
}  // namespace talix::vault
