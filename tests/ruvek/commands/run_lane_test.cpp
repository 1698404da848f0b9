// Which key a turn runs on, as the program chooses it: the account's
// provider setup (verified, its API key in the private keyring) and the Key
// vault beside it, both through the real commands, and the run threads
// talking to the scripted provider on loopback HTTPS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/uuid.h"
#include "keyring/credential_store.h"
#include "ruvek/commands/run_fixture.h"
#include "vault/authority.h"
#include "vault/commands.h"

namespace talix::ruvek::commands::test {
namespace run_lane_test {

class RunLane : public VaultRunCommands {
protected:
    void SetUp() override {
        VaultRunCommands::SetUp();
        if (HasFatalFailure()) return;
        verified_provider_setup();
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

// Regression: a verified vault key whose keyring item was deleted behind the
// program's back (secret-tool clear) kept serving the lane, so every turn
// failed provider_credential_unavailable with no request sent, also after a
// restart, while the setup's verified key went unused and the window said
// nothing of the missing key.
TEST_F(RunLane, AVaultKeyGoneFromTheKeyringLeavesTheSetupServingAndIsNamed) {
    ASSERT_TRUE(vault::set_vault_owner_unlocked(
        "account.7", count("SELECT authority_revision FROM ondova_account_authority WHERE id = 'default'"), false));
    ASSERT_TRUE(call("unlock_api_vault", {{"input", intent()}}).ok);
    json::Value added = intent();
    added["requestId"] = crypto::Uuid::random_v4().hyphenated();
    added["friendlyLabel"] = "Work key";
    added["secret"] = "sk-work-key-verified-0001";
    added["syncPolicy"] = "desktop-only";
    ASSERT_TRUE(call("create_api_vault_entry", {{"input", added}}).ok);
    // As its live check leaves it.
    exec("UPDATE vault_entries SET health_state = 'verified', last_verified_at = '2026-01-01T00:00:00Z'");
    const std::string vault_ref = text("SELECT secret_ref FROM vault_entries").value_or("");
    ASSERT_FALSE(vault_ref.empty());
    const auto run_key = [&](const std::string& run_id) {
        return text("SELECT credential_ref FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("-");
    };
    const auto provider = [&]() -> json::Value {
        auto read = call("read_ruvek_runtime_snapshot", json::Value::object());
        EXPECT_TRUE(read.ok) << read.error();
        return read.ok ? read.value["provider"] : json::Value();
    };

    const std::string on_vault = turn("on the vault key");
    EXPECT_EQ(status_of(on_vault), "completed") << error_code_of(on_vault);
    EXPECT_EQ(run_key(on_vault), vault_ref);
    EXPECT_EQ(provider()["keySource"], "vault");
    EXPECT_EQ(provider()["keyLabel"], "Work key");
    EXPECT_TRUE(provider()["missingKey"].is_null());

    {
        auto item = keyring::linux::Entry::create("TALIX_OS_PROVIDER_SECRET", vault_ref);
        ASSERT_TRUE(item) << item.error().text();
        ASSERT_TRUE(item->delete_credential());
    }
    for (const char* when : {"after the key went", "after a restart"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "after a restart") {
            start_runs();
            if (HasFatalFailure()) return;
        }
        const std::string run = turn(when);
        EXPECT_EQ(status_of(run), "completed") << error_code_of(run) << " " << last_error(run);
        EXPECT_EQ(run_key(run), CREDENTIAL_REF);
        const json::Value state = provider();
        EXPECT_EQ(state["status"], "legacy_verified");
        EXPECT_EQ(state["keySource"], "setup");
        EXPECT_EQ(state["missingKey"], "Work key");
    }

    // Without the setup's key nothing serves, and the missing key is still
    // the one named.
    exec("UPDATE provider_state SET status = 'not_configured', assistant_available = 0");
    const std::string stopped = turn("with nothing serving");
    EXPECT_EQ(status_of(stopped), "failed");
    EXPECT_EQ(error_code_of(stopped), "provider_not_verified");
    const json::Value state = provider();
    EXPECT_TRUE(state["keySource"].is_null());
    EXPECT_EQ(state["missingKey"], "Work key");
}

}  // namespace run_lane_test
}  // namespace talix::ruvek::commands::test
