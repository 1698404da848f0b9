// The provider setup row: defaults, reads, the raw upsert, the revision
// counter, the account-binding migration of older tables, and the credential
// and provider helpers. Real SQLite in a temporary folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "providers/provider_state.h"
#include "db_fixture.h"
#include "providers/oauth/config.h"
#include "support/scoped_env.h"

namespace talix::providers {
namespace provider_state_test {

using test::ProviderDb;
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

ProviderSetupState stored_state(std::int64_t owner) {
    ProviderSetupState state = default_provider_state_for_account(owner);
    state.configured = true;
    state.provider = "OpenAI";
    state.method = "oauth";
    state.credential_ref = "account:7:provider:openai:oauth-token:abc";
    state.oauth_auth_url = "https://auth.example/authorize";
    state.oauth_redirect_uri = "http://localhost:1455/auth/callback";
    state.oauth_scopes = {"openid", "offline_access"};
    state.oauth_error = "last error";
    state.status = PROVIDER_OAUTH_CONNECTED;
    state.assistant_available = true;
    state.state_revision = 9;
    state.updated_at = "2026-02-03T04:05:06Z";
    return state;
}

TEST_F(ProviderDb, SignedOutAndRowlessAccountsReadTheirDefaults) {
    sign_out();
    auto signed_out = load_provider_state(db());
    ASSERT_TRUE(signed_out) << signed_out.error();
    EXPECT_EQ(signed_out->status, "not_configured");
    EXPECT_FALSE(signed_out->owner_account_id);
    EXPECT_EQ(signed_out->state_revision, 0);
    EXPECT_EQ(signed_out->updated_at.size(), 20u);

    sign_in(7);
    auto rowless = load_provider_state(db());
    ASSERT_TRUE(rowless) << rowless.error();
    EXPECT_EQ(rowless->owner_account_id, 7);
    EXPECT_EQ(rowless->status, "not_configured");
    EXPECT_EQ(rowless->state_revision, 0);
    EXPECT_FALSE(rowless->configured);

    for (const std::int64_t owner : {0LL, -3LL}) {
        SCOPED_TRACE(owner);
        auto refused = load_provider_state_for_account(db(), owner);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "provider_state_authority_denied: account owner must be positive");
    }
}

TEST_F(ProviderDb, UpsertStoresEveryMemberButTheRuntimeOnesAndReadsThemBack) {
    ProviderSetupState state = stored_state(7);
    state.oauth_listener_ready = true;
    state.oauth_expires_at_epoch_ms = 123;
    ASSERT_TRUE(upsert_provider_state(db(), state));
    auto loaded = load_provider_state_for_account(db(), 7);
    ASSERT_TRUE(loaded) << loaded.error();
    ProviderSetupState expected = stored_state(7);  // runtime members back to false and none
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(text("SELECT oauth_scopes_json FROM provider_state"), "[\"openid\",\"offline_access\"]");

    // A second upsert replaces the row of the same owner; another owner gets its own.
    state.status = PROVIDER_OAUTH_ERROR;
    ASSERT_TRUE(upsert_provider_state(db(), state));
    ASSERT_TRUE(upsert_provider_state(db(), stored_state(8)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 2);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "oauth_error");
}

TEST_F(ProviderDb, UpsertNeedsAnOwnerAndStoresRevisionOneForANeverStoredState) {
    ProviderSetupState zero = default_provider_state_for_account(7);
    ASSERT_TRUE(upsert_provider_state(db(), zero));
    EXPECT_EQ(count("SELECT state_revision FROM provider_state WHERE owner_account_id = 7"), 1);

    for (const std::optional<std::int64_t> owner : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
                                                    std::optional<std::int64_t>(-1)}) {
        SCOPED_TRACE(owner.value_or(999));
        ProviderSetupState state = stored_state(7);
        state.owner_account_id = owner;
        auto refused = upsert_provider_state(db(), state);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "provider_state_authority_denied: provider state requires an exact account owner");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 1);
}

TEST_F(ProviderDb, UnreadableScopesAndNonOneBooleansReadLeniently) {
    exec("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, oauth_scopes_json, status, "
         "assistant_available, state_revision, updated_at) VALUES ('default', 2, 'p', 'api_key', 7, 'not json', "
         "'verified', 2, 4, 't')");
    exec("INSERT INTO provider_state (id, configured, provider, method, owner_account_id, oauth_scopes_json, status, "
         "assistant_available, state_revision, updated_at) VALUES ('default', 1, 'p', 'api_key', 8, '[\"a\", 3]', "
         "'verified', 1, 4, 't')");
    auto odd = load_provider_state_for_account(db(), 7);
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_TRUE(odd->oauth_scopes.empty());
    EXPECT_FALSE(odd->configured);
    EXPECT_FALSE(odd->assistant_available);
    auto mixed = load_provider_state_for_account(db(), 8);
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_TRUE(mixed->oauth_scopes.empty()) << "an array with a non-string is not a scope list";
    EXPECT_TRUE(mixed->configured);
}

TEST(ProviderStateRevision, GrowsByOneAndStopsAtTheSignedLimit) {
    struct Case {
        std::int64_t revision;
        std::optional<std::int64_t> next;
    };
    const Case cases[] = {{0, 1}, {4, 5}, {MAX - 1, MAX}, {MAX, std::nullopt}, {-1, std::nullopt},
                          {std::numeric_limits<std::int64_t>::min(), std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        auto next = next_provider_state_revision(c.revision);
        if (c.next) {
            ASSERT_TRUE(next) << next.error();
            EXPECT_EQ(*next, *c.next);
        } else {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), "provider_state_revision_exhausted: provider state requires explicit repair");
        }
    }
}

TEST(ProviderStateJson, WritesTheFifteenMembersInOrder) {
    ProviderSetupState state = stored_state(7);
    state.oauth_expires_at_epoch_ms = std::numeric_limits<std::uint64_t>::max();
    json::Ordered out;
    to_json(out, state);
    EXPECT_EQ(out.dump(),
              "{\"configured\":true,\"provider\":\"OpenAI\",\"method\":\"oauth\",\"ownerAccountId\":7,"
              "\"credentialRef\":\"account:7:provider:openai:oauth-token:abc\","
              "\"oauthAuthUrl\":\"https://auth.example/authorize\","
              "\"oauthRedirectUri\":\"http://localhost:1455/auth/callback\","
              "\"oauthScopes\":[\"openid\",\"offline_access\"],\"oauthError\":\"last error\","
              "\"oauthListenerReady\":false,\"oauthExpiresAtEpochMs\":18446744073709551615,"
              "\"status\":\"oauth_connected\",\"assistantAvailable\":true,\"stateRevision\":9,"
              "\"updatedAt\":\"2026-02-03T04:05:06Z\"}");
    json::Ordered empty;
    to_json(empty, default_provider_state());
    EXPECT_TRUE(empty["ownerAccountId"].is_null());
    EXPECT_TRUE(empty["credentialRef"].is_null());
    EXPECT_EQ(empty["oauthScopes"].dump(), "[]");
}

// The table as the first versions kept it: one row per workspace, keyed by id.
constexpr const char* LEGACY_TABLE =
    "DROP TABLE provider_state;"
    "CREATE TABLE provider_state (id TEXT PRIMARY KEY, configured INTEGER NOT NULL, provider TEXT NOT NULL,"
    " method TEXT NOT NULL, credential_ref TEXT, status TEXT NOT NULL, assistant_available INTEGER NOT NULL,"
    " updated_at TEXT NOT NULL, owner_account_id INTEGER, oauth_auth_url TEXT, oauth_redirect_uri TEXT,"
    " oauth_scopes_json TEXT NOT NULL DEFAULT '[]', oauth_error TEXT, state_revision INTEGER NOT NULL DEFAULT 1);";

TEST_F(ProviderDb, MigrationKeepsOwnedDefaultRowsAndQuarantinesTheRest) {
    exec("DROP TABLE provider_state_quarantine");
    exec(LEGACY_TABLE);
    exec("INSERT INTO provider_state (id, configured, provider, method, credential_ref, status, assistant_available,"
         " updated_at, owner_account_id, state_revision) VALUES "
         "('default', 1, 'openai', 'api_key', 'account:7:provider:openai:secret-1', 'verified', 1, 't1', 7, 0),"
         "('other', 1, 'xai', 'api_key', 'legacy-ref', 'verified', 1, 't2', 7, 3),"
         "('slot', 0, 'anthropic', 'api_key', NULL, 'skipped', 0, 't3', NULL, 1),"
         "('text', 0, 'gemini', 'api_key', NULL, 'skipped', 0, 't4', 'seven', 1)");

    auto migrated = migrate_provider_state_account_authority(db());
    ASSERT_TRUE(migrated) << migrated.error();

    auto kept = load_provider_state_for_account(db(), 7);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->provider, "openai");
    EXPECT_EQ(kept->state_revision, 1) << "a revision below 1 is stored as 1";
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state"), 1);

    struct Quarantined {
        std::string key;
        std::string reason;
    };
    const Quarantined expected[] = {{"provider_state:other:7", "legacy_noncanonical_slot"},
                                    {"provider_state:slot:unowned", "legacy_owner_missing"},
                                    {"provider_state:text:seven", "legacy_owner_missing"}};
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state_quarantine"), 3);
    for (const Quarantined& q : expected) {
        SCOPED_TRACE(q.key);
        EXPECT_EQ(text("SELECT reason FROM provider_state_quarantine WHERE source_key = '" + q.key + "'"), q.reason);
    }
    EXPECT_EQ(text("SELECT credential_ref FROM provider_state_quarantine WHERE source_key = 'provider_state:other:7'"),
              "legacy-ref");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'provider_state_legacy_authority'"), 0);

    // The current form is recognised: a second run changes nothing.
    ASSERT_TRUE(upsert_provider_state(db(), stored_state(8)));
    const auto before = text("SELECT group_concat(owner_account_id || status, ',') FROM provider_state");
    ASSERT_TRUE(migrate_provider_state_account_authority(db()));
    EXPECT_EQ(text("SELECT group_concat(owner_account_id || status, ',') FROM provider_state"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state_quarantine"), 3);
}

TEST_F(ProviderDb, AFailedMigrationLeavesTheOldTableAsItWas) {
    exec(LEGACY_TABLE);
    exec("INSERT INTO provider_state (id, configured, provider, method, status, assistant_available, updated_at,"
         " owner_account_id) VALUES ('default', 1, 'openai', 'api_key', 'verified', 1, 't', 7)");
    // A leftover of the rename's target name makes the batch fail.
    exec("CREATE TABLE provider_state_legacy_authority (x)");
    auto failed = migrate_provider_state_account_authority(db());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Unable to migrate provider state authority: ")) << failed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_state WHERE id = 'default' AND owner_account_id = 7"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('provider_state') WHERE name = 'id' AND pk = 1"), 1);
}

TEST(ProviderCredentialNames, SlugsIdsAndTheAccountBoundTest) {
    const std::pair<std::string, std::string> slugs[] = {
        {"OpenAI", "openai"},     {" Open AI ", "open-ai"}, {"--Grok 4--", "grok-4"},
        {"\xC3\x9Cn\xC3\xAF" "code", "n-code"}, {"!!!", ""}, {"", ""}, {"a__b", "a--b"}};
    for (const auto& [name, slug] : slugs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(provider_slug(name), slug);
    }

    const std::string id = provider_credential_id("Open AI", 7);
    ASSERT_TRUE(id.starts_with("account:7:provider:open-ai:secret-")) << id;
    const std::string hex = id.substr(std::string("account:7:provider:open-ai:secret-").size());
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_NE(provider_credential_id("Open AI", 7), id);

    ProviderSetupState state = default_provider_state_for_account(7);
    state.provider = "OpenAI";
    const std::pair<std::string, bool> refs[] = {{"account:7:provider:openai:secret-x", true},
                                                 {"account:7:provider:openai:oauth-pending:s", true},
                                                 {"account:70:provider:openai:secret-x", false},
                                                 {"account:7:provider:open-ai:secret-x", false},
                                                 {"ACCOUNT:7:provider:openai:secret-x", false},
                                                 {"legacy", false}};
    for (const auto& [ref, bound] : refs) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(provider_credential_ref_is_account_bound(state, ref), bound);
    }
    for (const std::optional<std::int64_t> owner :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(-7)}) {
        state.owner_account_id = owner;
        EXPECT_FALSE(provider_credential_ref_is_account_bound(state, "account:7:provider:openai:secret-x"));
    }
}

TEST(ProviderRecognisers, XaiProvidersAndTheNativeRuntime) {
    const std::pair<std::string, bool> xai[] = {
        {"Grok", true}, {"Custom-xAI", true}, {"accounts.X.AI gateway", true}, {"openai", false}, {"", false}};
    for (const auto& [name, expected] : xai) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_xai_provider(name), expected);
    }
    const std::pair<std::string, bool> runtimes[] = {{"  Builtin-TALIX ", true}, {"talix", true},
                                                     {"Native", true},          {"talix native", true},
                                                     {"talix core", false},     {"talix-", false},
                                                     {"", false}};
    for (const auto& [name, expected] : runtimes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_native_talix_runtime(name), expected);
    }
}

// Setup and sign-in read the trusted xAI domain from the one setting, so a
// private deployment's domain makes a provider xAI for both alike.
TEST(ProviderRecognisers, TheTrustedXaiDomainIsOneSetting) {
    talix::test::ScopedEnv env;
    const struct {
        const char* setting;  // nullptr: unset
        const char* provider;
        bool xai;
    } cases[] = {
        {nullptr, "accounts.x.ai", true},
        {nullptr, "Example.Test gateway", false},
        {".Example.TEST.", "Example.Test gateway", true},
        {"example.test", "accounts.x.ai", false},
        {"example.test", "Grok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "<unset>") + " / " + c.provider);
        if (c.setting)
            env.set("TALIX_XAI_TRUSTED_DOMAIN", c.setting);
        else
            env.unset("TALIX_XAI_TRUSTED_DOMAIN");
        EXPECT_EQ(is_xai_provider(c.provider), c.xai);
        EXPECT_EQ(oauth::oauth_provider_family(c.provider) == oauth::OAuthProviderFamily::xai, c.xai);
    }
}

}  // namespace provider_state_test
}  // namespace talix::providers
