// The lane provider resolution on a real SQLite database: the provider setup
// row answers for an owner without vault entries, the vault's best verified
// local entry answers otherwise, and bad requests get their sentences.
#include "vault/lane_provider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/account_ref.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::vault {
namespace {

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
             " is_default INTEGER, priority INTEGER)");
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
        {"the built-in model", "'local', 'local', 7, NULL, 'verified', 1", std::nullopt, std::nullopt, std::nullopt},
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
    EXPECT_EQ(**chosen, (LaneProvider{"Grok", "oauth", "s3", "verified", false}));
    chosen = resolve(std::nullopt, "api_key");
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ((*chosen)->provider, "OpenRouter");

    // Entries that serve nothing do not fall back to the setup.
    chosen = resolve("openai");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_FALSE(*chosen);
}

}  // namespace
}  // namespace talix::vault
