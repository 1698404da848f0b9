// Crash injection: a child process runs a sign-in, sign-out or reconnect and
// is stopped at a named step; the test then does what the next start does
// (reconciliation and a retry pass) and checks the stand-in's ledger.
#include <gtest/gtest.h>

#include "accounts/sign_in/fixture.h"
#include "keyring/credential_store.h"
#include "providers/provider_secret.h"
#include "providers/provider_state.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::accounts::sign_in::test {
namespace crash_test {

class CrashTest : public AccountTransitionTest {
protected:
    Result<void> crash(const std::vector<std::string>& args, std::string_view failpoint) {
        std::vector<std::string> argv{talix::test::in_build_tree(TALIX_ACCOUNT_TRANSITION_CRASH_HELPER)};
        argv.insert(argv.end(), args.begin(), args.end());
        return talix::test::run_to_failpoint(argv, failpoint, failpoint::Action::exit);
    }
};

TEST_F(CrashTest, EveryNamedStepLeavesNothingUnrevoked) {
    const struct {
        const char* failpoint;
        std::vector<std::string> args;
        std::optional<std::int64_t> bound_after;  // the account signed in after the restart
    } cases[] = {
        {"sign_in.candidate_escrowed", {"sign_in", BEA, BEA_PASSWORD}, 7},
        {"sign_in.commit_written", {"sign_in", BEA, BEA_PASSWORD}, 7},
        {"sign_in.committed", {"sign_in", BEA, BEA_PASSWORD}, 8},
        {"sign_out.committed", {"sign_out"}, std::nullopt},
        {"reconnect.committed", {"reconnect"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoint);
        auto signed_in = sign_in(ADA, ADA_PASSWORD);
        ASSERT_TRUE(signed_in) << signed_in.error();
        settle();
        auto stopped = crash(c.args, c.failpoint);
        ASSERT_TRUE(stopped) << stopped.error();
        settle();
        auto connection = db();
        auto state = load_account_state(connection);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->signed_in, c.bound_after.has_value());
        if (c.bound_after) {
            EXPECT_EQ(state->account_id, c.bound_after);
            auto stored = stored_session();
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->account_id, *c.bound_after);
        }
        expect_ledger_settled();
        EXPECT_EQ(count("SELECT COUNT(*) FROM account_session_cleanup_status WHERE status IN ('prepared', "
                        "'pending', 'cleanup_failed')"),
                  0);
        // The next case starts from a signed-out workspace.
        if (state->signed_in) {
            ASSERT_TRUE(sign_out());
        }
        settle();
    }
}

// A sign-out stopped right after its commit leaves the account's provider
// setup and its API key as every sign-out now does: they belong to the
// account, and its next sign-in finds them without a clean-up to finish.
TEST_F(CrashTest, ASignOutStoppedAfterItsCommitLeavesTheProviderSetupForTheNextSignIn) {
    auto signed_in = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    const std::int64_t account = signed_in->account.account_id.value_or(0);
    const std::string ref = providers::provider_credential_id("OpenAI", account);
    ASSERT_TRUE(providers::store_provider_secret(ref, "sk-signed-out"));
    {
        auto connection = db();
        providers::ProviderSetupState state = providers::default_provider_state_for_account(account);
        state.configured = true;
        state.provider = "OpenAI";
        state.method = "api_key";
        state.credential_ref = ref;
        state.status = providers::PROVIDER_STORED_UNVERIFIED;
        ASSERT_TRUE(providers::upsert_provider_state(connection, state));
    }
    const auto present = [&] {
        auto found = keyring::presence_read_only(providers::PROVIDER_SECRET_SERVICE, ref);
        EXPECT_TRUE(found);
        return found && *found;
    };

    auto stopped = crash({"sign_out"}, "sign_out.committed");
    ASSERT_TRUE(stopped) << stopped.error();
    settle();
    EXPECT_TRUE(present());
    EXPECT_EQ(count("SELECT COUNT(*) FROM provider_cleanup_status"), 0);

    signed_in = sign_in(ADA, ADA_PASSWORD);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_TRUE(present());
    EXPECT_EQ(signed_in->provider["credentialRef"], ref);
    EXPECT_EQ(signed_in->provider["status"], providers::PROVIDER_STORED_UNVERIFIED);
    settle();
    expect_ledger_settled();
}

// The one window no escrow can cover: the process ends after the service
// issued a session and before the sign-in could stage it. The workspace is
// unchanged; the session stays live until the service lets it expire.
TEST_F(CrashTest, StopAfterTheLoginLeavesTheWorkspaceUnchanged) {
    ASSERT_TRUE(workspace::initialize_workspace_at(m_root));
    auto stopped = crash({"sign_in", ADA, ADA_PASSWORD}, "sign_in.login_returned");
    ASSERT_TRUE(stopped) << stopped.error();
    settle();
    auto connection = db();
    auto state = load_account_state(connection);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->signed_in);
    EXPECT_FALSE(stored_session());
    EXPECT_EQ(m_service->sessions().size(), 1u);
    m_service->revoke(m_service->sessions().back().access_token);
}

}  // namespace crash_test
}  // namespace talix::accounts::sign_in::test
