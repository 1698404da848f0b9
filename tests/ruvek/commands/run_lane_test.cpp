// Which key a turn runs on, as the program chooses it: the account's
// provider setup (verified, its API key in the private keyring) and the Key
// vault beside it, both through the real commands, and the run threads
// talking to the scripted provider on loopback HTTPS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/uuid.h"
#include "ruvek/commands/run_fixture.h"
#include "vault/authority.h"
#include "vault/commands.h"

namespace talix::ruvek::commands::test {
namespace run_lane_test {

class RunLane : public RunCommands {
protected:
    bool resolves_its_provider() override { return true; }
    std::vector<dispatcher::CommandTable> tables() override { return {command_table(), vault::command_table()}; }

    void SetUp() override {
        RunCommands::SetUp();
        if (HasFatalFailure()) return;
        // The provider setup as saving and verifying an OpenAI key leaves it.
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref,"
             " status, assistant_available, state_revision, updated_at) VALUES ('default', 1, 'openai', 'api_key', 7, '" +
             std::string(CREDENTIAL_REF) + "', 'verified', 1, 2, '2026-01-01T00:00:00Z')");
    }

    json::Value intent() {
        return {{"expectedAccountRef", "account.7"},
                {"expectedAuthorityRevision",
                 count("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'")}};
    }

    // A turn through the command; the run's id once its thread has ended.
    std::string turn(const std::string& content) {
        m_provider->push_all({answer("Answered: " + content)});
        auto sent = call("execute_ruvek_turn",
                         {{"input", {{"content", content}, {"requestId", "req-" + std::to_string(++m_requests)}}}});
        EXPECT_TRUE(sent.ok) << sent.error();
        if (!sent.ok) return {};
        const std::string run_id = sent.value["run"]["runId"].get<std::string>();
        settle(run_id);
        return run_id;
    }
};

// Regression: adding any API key to the Key vault (provider left empty, so
// it became the OpenAI default, unverified) ended the fall-back to the
// provider setup, and every turn then failed provider_not_verified without a
// request, across restarts, while Providers still said verified. No vault
// entry can serve the lane yet, so the setup's verified key goes on serving.
TEST_F(RunLane, AnUnverifiedVaultKeyLeavesTheVerifiedSetupServingAcrossARestart) {
    const std::string before = turn("before the vault");
    EXPECT_EQ(status_of(before), "completed") << error_code_of(before);
    ASSERT_EQ(m_provider->request_count(), 1u);

    ASSERT_TRUE(vault::set_vault_owner_unlocked(
        "account.7", count("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'"), false));
    ASSERT_TRUE(call("unlock_api_vault", {{"input", intent()}}).ok);
    json::Value added = intent();
    added["requestId"] = crypto::Uuid::random_v4().hyphenated();
    added["friendlyLabel"] = "Work key";
    added["secret"] = "sk-work-key-not-verified-0001";
    added["syncPolicy"] = "desktop-only";
    auto created = call("create_api_vault_entry", {{"input", added}});
    ASSERT_TRUE(created.ok) << created.error();
    ASSERT_EQ(created.value["snapshot"]["localEntries"].size(), 1u);
    const json::Value& entry = created.value["snapshot"]["localEntries"][0];
    EXPECT_EQ(entry["providerId"], "openai");
    EXPECT_EQ(entry["isDefault"], true);
    EXPECT_EQ(entry["healthState"], "unverified");

    const std::string after = turn("after the vault key");
    EXPECT_EQ(status_of(after), "completed") << error_code_of(after);
    EXPECT_EQ(m_provider->request_count(), 2u);

    // The next start of the program reads the same workspace and keyring.
    start_runs();
    if (HasFatalFailure()) return;
    const std::string restarted = turn("after a restart");
    EXPECT_EQ(status_of(restarted), "completed") << error_code_of(restarted);
    EXPECT_EQ(m_provider->request_count(), 3u);
}

}  // namespace run_lane_test
}  // namespace talix::ruvek::commands::test
