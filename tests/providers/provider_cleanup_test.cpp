// The clean-up record and the removal rules: staging and recording refusals,
// the failed-step count, the credentials whose ownership cannot be proven
// (pending attempts read from the real keyring and workspace), and the
// states left after a disconnect or a cancelled sign-in.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "oauth/oauth_fixture.h"
#include "providers/provider_cleanup.h"

namespace talix::providers {
namespace provider_cleanup_test {

using test::ProviderDb;

ProviderSetupState setup_with(std::optional<std::int64_t> owner, std::string method, std::optional<std::string> ref,
                              std::string status = PROVIDER_VERIFIED) {
    ProviderSetupState state = default_provider_state();
    state.owner_account_id = owner;
    state.provider = "OpenAI";
    state.method = std::move(method);
    state.credential_ref = std::move(ref);
    state.status = std::move(status);
    return state;
}

TEST_F(ProviderDb, StagingAndRecordingRefuseWhatTheyCannotProve) {
    struct Case {
        const char* what;
        ProviderSetupState setup;
        std::string stage_error;   // "" when staging succeeds (or has nothing to do)
        std::string record_error;  // of recording without a staged row
    };
    const Case cases[] = {
        {"no reference", setup_with(7, "api_key", std::nullopt), "", ""},
        {"blank reference", setup_with(7, "api_key", "  "), "", ""},
        {"no owner", setup_with(std::nullopt, "api_key", "account:7:provider:openai:secret-1"),
         "provider_cleanup_authority_invalid: exact account owner required",
         "provider_cleanup_authority_invalid: exact account owner required"},
        {"owner zero", setup_with(0, "api_key", "account:0:provider:openai:secret-1"),
         "provider_cleanup_authority_invalid: exact account owner required",
         "provider_cleanup_authority_invalid: exact account owner required"},
        {"another account's reference", setup_with(7, "api_key", "account:70:provider:openai:secret-1"),
         "provider_cleanup_authority_invalid: credential reference is not account-bound",
         "provider_cleanup_authority_invalid: refusing to record cleanup for a non-account-bound credential reference"},
        {"never staged", setup_with(7, "api_key", "account:7:provider:openai:secret-1"), "-",
         "provider_cleanup_not_staged: cleanup outcome requires a pending production record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorded = record_provider_cleanup_outcome(db(), c.setup, 0);
        if (c.record_error.empty()) {
            EXPECT_TRUE(recorded) << recorded.error();
        } else {
            ASSERT_FALSE(recorded);
            EXPECT_EQ(recorded.error(), c.record_error);
        }
        EXPECT_TRUE(db().is_autocommit());
        if (c.stage_error == "-") continue;
        auto staged = stage_provider_cleanup(db(), c.setup);
        if (c.stage_error.empty()) {
            EXPECT_TRUE(staged) << staged.error();
        } else {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), c.stage_error);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_cleanup_status"), 0);
}

TEST_F(ProviderDb, TheRecordGoesPendingThenCleanedOrFailedWithItsCount) {
    const ProviderSetupState setup = setup_with(7, "api_key", "account:7:provider:openai:secret-1");
    const std::string row = "SELECT status || '/' || detail FROM provider_cleanup_status";
    ASSERT_TRUE(stage_provider_cleanup(db(), setup));
    EXPECT_EQ(text(row), "pending/account_scoped_cleanup_queued");
    ASSERT_TRUE(record_provider_cleanup_outcome(db(), setup, 2));
    EXPECT_EQ(text(row), "cleanup_failed/account_scoped_cleanup_failed_steps=2");
    ASSERT_TRUE(stage_provider_cleanup(db(), setup));
    EXPECT_EQ(text(row), "pending/account_scoped_cleanup_queued");
    ASSERT_TRUE(record_provider_cleanup_outcome(db(), setup, 0));
    EXPECT_EQ(text(row), "cleaned/account_scoped_cleanup_complete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_cleanup_status"), 1);
}

TEST(ProviderCleanupRules, UnprovableCredentialsAreReportedNotRemoved) {
    struct Case {
        const char* what;
        ProviderSetupState setup;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"legacy API key", setup_with(7, "api_key", "legacy-ref"),
         {"Legacy API credential cleanup requires explicit repair because account ownership cannot be proven"}},
        {"legacy OAuth token", setup_with(7, "oauth", "account:8:provider:openai:oauth-token:s", PROVIDER_OAUTH_CONNECTED),
         {"Legacy OAuth credential cleanup requires explicit repair because account ownership cannot be proven"}},
        {"nothing named", setup_with(7, "api_key", std::nullopt), {}},
        {"the built-in model", setup_with(7, "local", std::nullopt), {}},
        {"pending without owner or state", setup_with(std::nullopt, "oauth", std::nullopt, PROVIDER_OAUTH_PENDING),
         {"Provider cleanup refused to stop listeners without an exact account owner and OAuth state"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cleanup_provider_runtime_and_credentials(c.setup), c.warnings);
    }
}

// A pending attempt is looked up in the sealed storage before anything is
// removed, so these cases read the real keyring and workspace database.
using ProviderCleanupStore = oauth::test::OAuthStorageTest;

TEST_F(ProviderCleanupStore, PendingAttemptsThatCannotBeLoadedAreReported) {
    struct Case {
        const char* what;
        ProviderSetupState setup;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"pending attempt not found", setup_with(7, "oauth", "account:7:provider:openai:oauth-pending:st",
                                                 PROVIDER_OAUTH_PENDING),
         {"Pending OAuth secret is not available."}},
        {"pending legacy reference", setup_with(7, "oauth", "legacy-pending", PROVIDER_OAUTH_PENDING),
         {"OAuth credential reference is not a valid account-bound provider secret.",
          "Provider cleanup refused to stop listeners without an exact account owner and OAuth state",
          "Legacy provider credential cleanup requires explicit repair because account ownership cannot be proven"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cleanup_provider_runtime_and_credentials(c.setup), c.warnings);
    }
    EXPECT_EQ(row_count(), 0);
}

TEST(ProviderCleanupStates, DisconnectedAndCancelledStates) {
    auto disconnected = disconnected_provider_state(4, 7);
    ASSERT_TRUE(disconnected) << disconnected.error();
    EXPECT_EQ(disconnected->state_revision, 5);
    EXPECT_EQ(disconnected->owner_account_id, 7);
    EXPECT_EQ(disconnected->status, "not_configured");
    for (const std::int64_t revision : {std::numeric_limits<std::int64_t>::max(), std::int64_t{-1}}) {
        auto exhausted = disconnected_provider_state(revision, 7);
        ASSERT_FALSE(exhausted);
        EXPECT_EQ(exhausted.error(), "provider_state_revision_exhausted: provider state requires explicit repair");
    }

    ProviderSetupState pending = setup_with(7, "oauth", "account:7:provider:openai:oauth-pending:st",
                                            PROVIDER_OAUTH_PENDING);
    pending.state_revision = 9;
    pending.oauth_auth_url = "https://auth.example/authorize";
    pending.oauth_redirect_uri = "http://localhost:1455/auth/callback";
    pending.oauth_scopes = {"openid"};
    pending.oauth_expires_at_epoch_ms = 5;
    oauth::ProviderOAuthPendingSecret attempt;
    attempt.previous_credential_ref = "account:7:provider:openai:oauth-token:old";
    auto restored = provider_state_after_oauth_cancel(pending, attempt, 7);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->status, "oauth_connected");
    EXPECT_EQ(restored->credential_ref, "account:7:provider:openai:oauth-token:old");
    EXPECT_TRUE(restored->configured);
    EXPECT_TRUE(restored->assistant_available);
    EXPECT_FALSE(restored->oauth_auth_url);
    EXPECT_FALSE(restored->oauth_expires_at_epoch_ms);
    EXPECT_EQ(restored->oauth_redirect_uri, pending.oauth_redirect_uri);
    EXPECT_EQ(restored->state_revision, 9);

    attempt.previous_credential_ref = "  ";
    auto dropped = provider_state_after_oauth_cancel(pending, attempt, 7);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(dropped->status, "not_configured");
    EXPECT_EQ(dropped->state_revision, 10);
    EXPECT_FALSE(dropped->credential_ref);
}

}  // namespace provider_cleanup_test
}  // namespace talix::providers
