// Where a turn goes, for every pairing of a verified Key vault key with the
// provider setup in use, through the real commands: the cloud routes on the
// loopback HTTPS stand-in (told apart by route), a model server of the
// user's own on a strict loopback stand-in of its own. The vault keys and
// the setup's key are real items in the private keyring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/uuid.h"
#include "providers/compatible_servers.h"
#include "ruvek/commands/run_fixture.h"
#include "support/strict_model_server.h"
#include "vault/authority.h"
#include "vault/commands.h"

namespace talix::ruvek::commands::test {
namespace setup_route_test {

constexpr const char* SERVER_MODEL = "llama3.2:1b";
constexpr const char* SERVER_REF = "account:7:provider:openai-compatible:secret-9";

class SetupRoute : public VaultRunCommands {
protected:
    void SetUp() override {
        VaultRunCommands::SetUp();
        if (HasFatalFailure()) return;
        auto server = talix::test::StrictModelServer::start(SERVER_MODEL, "From the server.");
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        providers::install_compatible_server_lookup();
        auto connection = db();
        ASSERT_TRUE(providers::ensure_compatible_servers_table(connection));
        exec("INSERT INTO openai_compatible_servers (credential_ref, owner_account_id, label, base_url, has_key,"
             " updated_at) VALUES ('" + std::string(SERVER_REF) + "', 7, 'Desk', '" + m_server->base_url() +
             "', 0, '2026-01-01T00:00:00Z')");
        ASSERT_TRUE(vault::set_vault_owner_unlocked("account.7", authority_revision(), false));
        ASSERT_TRUE(call("unlock_api_vault", {{"input", intent()}}).ok);
    }

    // A Key vault key of `provider`, as its passed live check leaves it.
    void add_verified_key(const std::string& provider) {
        json::Value added = intent();
        added["requestId"] = crypto::Uuid::random_v4().hyphenated();
        added["provider"] = provider;
        added["friendlyLabel"] = provider + " key";
        added["secret"] = "sk-" + provider + "-vault-key-0001";
        added["syncPolicy"] = "desktop-only";
        auto created = call("create_api_vault_entry", {{"input", added}});
        ASSERT_TRUE(created.ok) << created.error();
        exec("UPDATE vault_entries SET health_state = 'verified', last_verified_at = '2026-01-01T00:00:00Z'"
             " WHERE status = 'active'");
    }
    void server_in_use() {
        exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id,"
             " credential_ref, status, assistant_available, state_revision, updated_at) VALUES ('default', 1,"
             " 'openai_compatible', 'api_key', 7, '" + std::string(SERVER_REF) +
             "', 'verified', 1, 3, '2026-01-01T00:00:00Z')");
    }

    // Where one turn went: "openai", "openrouter", "server", or "" when
    // nothing was sent.
    std::string destination() {
        m_provider->clear();
        const std::size_t cloud_before = m_provider->request_count();
        const std::size_t server_before = m_server->chat_requests().size();
        auto sent = call("execute_ruvek_turn",
                         {{"input", {{"content", "Where does this go?"},
                                     {"requestId", "req-" + std::to_string(++m_requests)}}}});
        EXPECT_TRUE(sent.ok) << sent.error();
        if (!sent.ok) return "?";
        settle(sent.value["run"]["runId"].get<std::string>());
        std::vector<std::string> seen;
        const auto routes = m_provider->routes();
        for (std::size_t i = cloud_before; i < routes.size(); ++i) seen.push_back(routes[i]);
        const auto chats = m_server->chat_requests();
        for (std::size_t i = server_before; i < chats.size(); ++i) seen.push_back("server");
        if (seen.empty()) return "";
        for (const auto& where : seen) EXPECT_EQ(where, seen.front());
        return seen.front();
    }

    std::unique_ptr<talix::test::StrictModelServer> m_server;
};

// Regression: with a verified OpenAI key in Key vault and a model server of
// the user's own in use, the message went to OpenAI carrying the server's
// model name; only after the key was deleted did messages reach the server.
TEST_F(SetupRoute, EveryPairingOfAVaultKeyAndASetupSendsWhereTheSetupSays) {
    struct Setup {
        const char* name;
        std::function<void()> make;
    };
    const Setup setups[] = {
        {"no setup", [] {}},
        {"OpenAI's setup", [this] { verified_provider_setup(); }},
        {"a model server in use", [this] { server_in_use(); }},
    };
    const char* keys[] = {"", "openai", "openrouter"};
    // By setup (rows) and vault key (columns).
    const char* expected[3][3] = {
        {"", "openai", "openrouter"},
        {"openai", "openai", "openai"},
        {"server", "server", "server"},
    };
    for (std::size_t si = 0; si < std::size(setups); ++si) {
        for (std::size_t ki = 0; ki < std::size(keys); ++ki) {
            SCOPED_TRACE(std::string(setups[si].name) + " with " + (*keys[ki] ? keys[ki] : "no") + " vault key");
            exec("UPDATE vault_entries SET status = 'tombstoned'; DELETE FROM provider_state;"
                 " UPDATE ruvek_runtime_settings SET model = '" + std::string(SERVER_MODEL) + "'");
            setups[si].make();
            if (*keys[ki]) add_verified_key(keys[ki]);
            if (HasFatalFailure()) return;
            EXPECT_EQ(destination(), expected[si][ki]);
        }
    }
    // The server was asked for its own model, the one the chat uses.
    const auto chats = m_server->chat_requests();
    ASSERT_FALSE(chats.empty());
    for (const auto& body : chats) EXPECT_EQ(body.value("model", ""), SERVER_MODEL);
}

}  // namespace setup_route_test
}  // namespace talix::ruvek::commands::test
