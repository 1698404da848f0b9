// A lane whose vault key was deleted from the keyring behind the program's
// back: the key serves nothing, the next verified key or the provider
// setup's verified key serves the lane in its place, and the lane's readiness
// and routes name the missing key. Every key is a real item in the private
// keyring; Test connection goes to a loopback OpenAI-compatible stand-in, so
// the key a request carries shows which one served. When the keyring cannot
// answer at all, the entries stand as recorded.
#include <gtest/gtest.h>

#include "lane_fixture.h"
#include "native_lanes/execution.h"
#include "vault/secret_store.h"
#include "vault/vocabulary.h"

namespace talix::native_lanes {
namespace missing_key_test {

using test::Answer;

class LaneVaultKeyGone : public test::LaneWorkspace {
protected:
    void SetUp() override {
        test::LaneWorkspace::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(m_provider.running());
        m_env.set("TALIX_OPENAI_API_URL", m_provider.origin());
    }

    // A verified OpenAI API key in the vault, named `name` in Key vault.
    void add_key(const std::string& id, const std::string& provider, const std::string& name, std::int64_t priority,
                 const std::string& secret) {
        add_vault_entry(id, provider, provider, "api_key", "active", "verified", 1, "2026-01-01T00:00:00.000Z", secret);
        auto named = db().execute("UPDATE vault_entries SET friendly_label = ?1, priority = ?2 WHERE entry_id = ?3",
                                  name, priority, id);
        ASSERT_TRUE(named) << named.error();
    }
    // The provider setup's verified OpenAI API key, its secret in the keyring.
    void add_setup_key(const std::string& secret) {
        vault::OsVaultSecretStore secrets(m_root);
        auto stored = secrets.store(vault::PROVIDER_SECRET_SERVICE, "setup-openai", secret);
        ASSERT_TRUE(stored) << stored.error();
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, credential_ref, owner_account_id,"
             " status, assistant_available, state_revision, updated_at) VALUES ('default', 1, 'openai', 'api_key',"
             " 'setup-openai', 7, 'verified', 1, 1, '2026-01-01T00:00:00.000Z')");
    }
    // Deletes a vault entry's keyring item, leaving its row as it was.
    void delete_item(const std::string& id) {
        vault::OsVaultSecretStore secrets(m_root);
        auto deleted = secrets.delete_secret(vault::PROVIDER_SECRET_SERVICE, "vault:" + id);
        ASSERT_TRUE(deleted) << deleted.error();
    }
    void pin_zurirorer_to_openai_key() {
        const Answer pinned = call("update_native_lane_settings",
                                   {{"input", {{"lane", "zurirorer"}, {"providerId", "openai"}, {"modelId", "m-1"},
                                               {"routeKind", "api_key"}, {"allowCustomModel", true}}}});
        ASSERT_TRUE(pinned.ok) << pinned.error();
    }
    json::Value snapshot() {
        const Answer read = call("read_native_lanes_snapshot");
        EXPECT_TRUE(read.ok) << read.error();
        return read.ok ? read.value : json::Value::object();
    }

    test::ChatStandIn m_provider;
};

constexpr const char* GONE = "The key “Work key” in Key vault is missing from this computer";

TEST_F(LaneVaultKeyGone, TheNextVerifiedKeyOrTheSetupsKeyServesAndTheMissingKeyIsNamed) {
    struct Case {
        const char* name;
        std::function<void()> others;  // keys besides "Work key"
        const char* serving;                            // how the readiness names the key that serves
        const char* secret;                             // the key a request then carries
    };
    const Case cases[] = {
        {"a second vault key", [this] { add_key("spare", "openai", "Spare key", 5, "sk-spare"); },
         "the key “Spare key” from Key vault", "sk-spare"},
        {"the setup's key", [this] { add_setup_key("sk-setup"); },
         "the key saved in provider setup", "sk-setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM vault_entries; DELETE FROM provider_state; DELETE FROM native_lane_settings;"
             " DELETE FROM native_lane_execution_checks");
        add_key("work", "openai", "Work key", 0, "sk-work");
        c.others();
        pin_zurirorer_to_openai_key();
        delete_item("work");

        const json::Value lanes = snapshot();
        const auto& lane = lanes.at("zurirorer");
        EXPECT_EQ(lane.at("readiness"), "ready");
        EXPECT_EQ(lane.at("readinessMessage"),
                  std::string("Zurirorer is configured on OpenAI · m-1. Run Test connection to verify a live response. ") +
                      GONE + ", so Zurirorer uses " + c.serving + ".");
        // The node lane follows TALIX Core, which is served the same way.
        EXPECT_TRUE(lanes.at("node").at("readinessMessage").get<std::string>().ends_with(
            std::string(GONE) + ", so TALIX Node uses " + c.serving + "."))
            << lanes.at("node").at("readinessMessage");

        m_provider.script({200, "m-1", "OK"});
        const Answer tested = call("test_native_lane_execution", {{"lane", "zurirorer"}});
        ASSERT_TRUE(tested.ok) << tested.error();
        EXPECT_EQ(tested.value.at("executionCheck").at("succeeded"), true) << tested.value.dump();
        EXPECT_EQ(m_provider.last_authorization(), std::string("Bearer ") + c.secret);
    }
}

TEST_F(LaneVaultKeyGone, ALaneNothingElseServesSaysWhichKeyIsMissingAndSendsNothing) {
    add_key("work", "openai", "Work key", 0, "sk-work");
    add_key("grok", "grok", "Grok key", 0, "sk-grok");
    pin_zurirorer_to_openai_key();
    ASSERT_EQ(snapshot().at("zurirorer").at("grokConnected"), true);
    delete_item("work");
    delete_item("grok");

    const json::Value lanes = snapshot();
    const auto& lane = lanes.at("zurirorer");
    EXPECT_EQ(lane.at("readiness"), "not_connected");
    EXPECT_EQ(lane.at("readinessMessage"),
              std::string(GONE) + ", so Zurirorer cannot run. Delete that entry in Key vault and add the key again, or "
                                  "choose another route here.");
    EXPECT_EQ(lane.at("resolvedRoute"), "API key · OpenAI · not connected");
    EXPECT_EQ(lane.at("grokConnected"), false);
    const auto& routes = lane.at("routes");
    struct Route {
        std::size_t index;
        const char* key;
    };
    for (const Route& r : {Route{4, "Work key"}, Route{5, "Grok key"}}) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(routes[r.index].at("state"), "not_connected");
        EXPECT_EQ(routes[r.index].at("message"),
                  std::string("The key “") + r.key +
                      "” in Key vault is missing from this computer. Delete that entry in Key vault and add the key "
                      "again, then choose it here.");
    }

    const Answer tested = call("test_native_lane_execution", {{"lane", "zurirorer"}});
    ASSERT_FALSE(tested.ok);
    EXPECT_EQ(tested.error(), lane.at("readinessMessage").get<std::string>());
    EXPECT_EQ(m_provider.requests(), 0) << "a request went out without a key";
    EXPECT_EQ(count("SELECT COUNT(*) FROM native_lane_execution_checks"), 0);
}

// Its own suite: it stops the suite's keyring daemon.
class LaneKeyringSilent : public LaneVaultKeyGone {};

TEST_F(LaneKeyringSilent, AKeyringThatCannotAnswerLeavesTheRecordedKeyServing) {
    add_key("work", "openai", "Work key", 0, "sk-work");
    add_setup_key("sk-setup");
    pin_zurirorer_to_openai_key();
    s_keyring->stop_keyring_daemon();

    const json::Value lane = snapshot().at("zurirorer");
    EXPECT_EQ(lane.at("readiness"), "ready");
    EXPECT_EQ(lane.at("readinessMessage"),
              "Zurirorer is configured on OpenAI · m-1. Run Test connection to verify a live response.");
    EXPECT_EQ(lane.at("provider").at("status"), "verified") << "the vault key, not the setup's legacy one";
}

}  // namespace missing_key_test
}  // namespace talix::native_lanes
