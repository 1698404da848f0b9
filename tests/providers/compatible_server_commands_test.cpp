// The provider commands with an OpenAI-compatible server, through the real
// dispatcher against the real llama.cpp llama-server: save (address checks,
// the optional key in the keyring only), the live check's sentences, a second
// server beside the first, another account's servers apart, disconnect
// taking the server and its key away, and removing a saved server.
#include "command_fixture.h"

#include "ruvek/store/identity_settings.h"
#include "support/llama_server.h"

namespace talix::providers::test {
namespace {

class CompatibleServerCommands : public ProviderCommands {
protected:
    static void SetUpTestSuite() {
        ProviderCommands::SetUpTestSuite();
        auto started = talix::test::LlamaServer::start(8, 512, "tiny");
        if (started) s_server = started->release();
        else s_error = started.error();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        ProviderCommands::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_NE(s_server, nullptr) << s_error;
        ProviderCommands::SetUp();
    }
    Answer save_server(const std::string& url, const std::string& label, std::optional<std::string> key = {}) {
        json::Value input = {{"provider", "openai_compatible"}, {"baseUrl", url}, {"label", label}};
        if (key) input["apiKey"] = *key;
        return call("save_provider_setup", {{"input", input}});
    }
    // Two saved servers of account 7 on the one llama-server, "Desk" (checked,
    // with `desk_key`) and "Laptop" after it (in use, with `laptop_key`); their
    // references.
    std::pair<std::string, std::string> save_desk_and_laptop(std::optional<std::string> desk_key,
                                                             std::optional<std::string> laptop_key) {
        // The same server under another address is a second saved server.
        const std::string other = "http://localhost:" + std::to_string(s_server->port()) + "/v1";
        EXPECT_TRUE(save_server(s_server->base_url(), "Desk", std::move(desk_key)).ok);
        const auto desk_ref = stored_ref();
        EXPECT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
        EXPECT_TRUE(save_server(other, "Laptop", std::move(laptop_key)).ok);
        const auto laptop_ref = stored_ref();
        EXPECT_TRUE(desk_ref && laptop_ref && *desk_ref != *laptop_ref);
        return {desk_ref.value_or(""), laptop_ref.value_or("")};
    }
    std::optional<std::string> count(const std::string& where) {
        return text("SELECT CAST(COUNT(*) AS TEXT) FROM openai_compatible_servers WHERE " + where);
    }
    static inline talix::test::LlamaServer* s_server = nullptr;
    static inline std::string s_error;
};

TEST_F(CompatibleServerCommands, RefusesAddressesBeforeAnythingIsStored) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@127.0.0.1:8080/v1", "put the key in its field"},
        {"http://8.8.8.8/v1", "Plain http is allowed only"},
        {"gopher://127.0.0.1/v1", "must begin with http:// or https://"},
    };
    for (const auto& [url, sentence] : cases) {
        SCOPED_TRACE(url);
        const Answer answer = save_server(url, "bad");
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(sentence), std::string::npos) << answer.error();
    }
    EXPECT_EQ(count("1"), "0");
    EXPECT_EQ(stored_ref(), std::nullopt);
}

TEST_F(CompatibleServerCommands, SavesChecksAndDisconnectsAServerWithItsKey) {
    const Answer saved = save_server(s_server->base_url(), "Desk llama", "sk-desk-0123456789");
    ASSERT_TRUE(saved.ok) << saved.error();
    const auto ref = stored_ref();
    ASSERT_TRUE(ref.has_value());
    EXPECT_TRUE(key_present(*ref));
    EXPECT_EQ(text("SELECT label FROM openai_compatible_servers WHERE credential_ref = '" + *ref + "'"), "Desk llama");
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "stored_unverified");

    const Answer checked = call("verify_ruvek_provider", json::Value::object());
    ASSERT_TRUE(checked.ok) << checked.error();
    EXPECT_TRUE(checked.value.value("ok", false)) << checked.value.dump();
    EXPECT_EQ(checked.value.value("message", ""),
              "The server at " + s_server->base_url() + " answered, and model tiny replied.");
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");

    // A second server beside it keeps the first one and its key.
    const Answer second = save_server("http://127.0.0.1:9/v1", "Gone", std::nullopt);
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_EQ(count("owner_account_id = 7"), "2");
    EXPECT_TRUE(key_present(*ref));
    const Answer unreachable = call("verify_ruvek_provider", json::Value::object());
    ASSERT_TRUE(unreachable.ok) << unreachable.error();
    EXPECT_FALSE(unreachable.value.value("ok", true));
    EXPECT_TRUE(unreachable.value.value("message", "").starts_with("The server at http://127.0.0.1:9/v1 could not be reached: "))
        << unreachable.value.dump();

    // Another account sees none of these.
    sign_in(8);
    EXPECT_EQ(count("owner_account_id = 8"), "0");
    sign_in(7);

    const Answer gone = call("disconnect_provider", json::Value::object());
    ASSERT_TRUE(gone.ok) << gone.error();
    EXPECT_EQ(count("owner_account_id = 7"), "1");
    EXPECT_TRUE(key_present(*ref));
}

// The picker's list and its choice of another saved server's model: the
// list names each server once with the models of its last passed check, a
// choice switches the setup to that server and checks it with that model,
// and refusals leave the setup and the chat's model as they were.
TEST_F(CompatibleServerCommands, ListsSavedServersAndSwitchesToTheOneWhoseModelIsPicked) {
    exec("INSERT OR IGNORE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, "
         "updated_at) VALUES ('account.7', 'default', 'openai/gpt-4.1-mini', 24, '2026-01-01T00:00:00.000Z')");
    const std::string desk = s_server->base_url();
    const auto [desk_id, other_id] = save_desk_and_laptop("sk-desk-0123456789", std::nullopt);
    ASSERT_FALSE(HasFailure());
    const std::optional<std::string> desk_ref = desk_id, other_ref = other_id;

    auto listed = [&] {
        const Answer answer = call("list_openai_compatible_servers", json::Value::object());
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.value;
    };
    json::Value servers = listed();
    ASSERT_EQ(servers.size(), 2u) << servers.dump();
    EXPECT_EQ(servers[0].value("label", ""), "Desk");
    EXPECT_EQ(servers[0].value("serverId", ""), *desk_ref);
    EXPECT_EQ(servers[0].value("baseUrl", ""), desk);
    EXPECT_TRUE(servers[0].value("hasKey", false));
    EXPECT_FALSE(servers[0].value("inUse", true));
    EXPECT_EQ(servers[0]["models"], json::Value::array({"tiny"}));
    EXPECT_EQ(servers[1].value("label", ""), "Laptop");
    EXPECT_FALSE(servers[1].value("hasKey", true));
    EXPECT_TRUE(servers[1].value("inUse", false));
    EXPECT_EQ(servers[1]["models"], json::Value::array());

    const struct {
        const char* name;
        std::string server;
        std::string model;
        std::string sentence;
    } refused[] = {
        {"unknown server", "provider-credential-nothing", "tiny", "This server is not saved for the signed-in account."},
        {"blank model", *desk_ref, "  ", "Choose a model of the server, or type the name of the model it runs."},
        {"control character", *desk_ref, "ti\nny", "The model name must not hold control characters."},
        {"missing model", *desk_ref, "", "model"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        json::Value input = {{"serverId", row.server}};
        if (!std::string_view(row.name).starts_with("missing")) input["model"] = row.model;
        const Answer answer = call("select_openai_compatible_server", {{"input", input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(row.sentence), std::string::npos) << answer.error();
        EXPECT_EQ(stored_ref(), other_ref);
    }

    // A model the server does not offer: checked, refused, nothing chosen.
    const Answer unknown =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "no-such-model"}}}});
    ASSERT_TRUE(unknown.ok) << unknown.error();
    EXPECT_FALSE(unknown.value.value("ok", true));
    EXPECT_EQ(unknown.value.value("message", ""), "'no-such-model' is not a model this server offers.");
    EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"),
              "openai/gpt-4.1-mini");

    const Answer picked =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "tiny"}}}});
    ASSERT_TRUE(picked.ok) << picked.error();
    EXPECT_TRUE(picked.value.value("ok", false)) << picked.value.dump();
    EXPECT_EQ(picked.value.value("message", ""), "The server at " + desk + " answered, and model tiny replied.");
    EXPECT_EQ(stored_ref(), desk_ref);
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "verified");
    EXPECT_EQ(text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'"), "tiny");
    EXPECT_TRUE(key_present(*desk_ref));
    // The chat's provider as a run reads it: this server, ready to answer.
    // Regression: the run's lane knew no such provider and the chat said the
    // key was not verified.
    {
        auto database = db();
        auto chat = ruvek::store::provider_state(database, "account.7");
        ASSERT_TRUE(chat) << chat.error();
        EXPECT_EQ(chat->provider, "openai_compatible");
        EXPECT_EQ(chat->status, "legacy_verified");
        EXPECT_TRUE(chat->assistant_available);
        EXPECT_EQ(chat->credential_ref, desk_ref);
    }
    servers = listed();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_TRUE(servers[0].value("inUse", false));
    EXPECT_FALSE(servers[1].value("inUse", true));

    // From another provider's setup: the pick replaces it, and its key goes
    // as a save's would, while the server keeps its own.
    ASSERT_TRUE(save_key("openai", "sk-openai-0123456789").ok);
    const auto openai_ref = stored_ref();
    ASSERT_TRUE(openai_ref.has_value());
    ASSERT_TRUE(key_present(*openai_ref));
    const Answer back =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "tiny"}}}});
    ASSERT_TRUE(back.ok) << back.error();
    EXPECT_TRUE(back.value.value("ok", false)) << back.value.dump();
    EXPECT_EQ(stored_ref(), desk_ref);
    EXPECT_FALSE(key_present(*openai_ref));
    EXPECT_TRUE(key_present(*desk_ref));

    // Another account neither lists nor picks these servers.
    sign_in(8);
    EXPECT_EQ(listed(), json::Value::array());
    const Answer foreign =
        call("select_openai_compatible_server", {{"input", {{"serverId", *desk_ref}, {"model", "tiny"}}}});
    ASSERT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.error(), "This server is not saved for the signed-in account.");
    sign_in(7);
    EXPECT_EQ(stored_ref(), desk_ref);
}

// Removing a saved server: one not in use goes with its key and leaves the
// setup, the server in use and its key as they were; the one in use is
// disconnected; refusals (another account's, unknown, missing) change nothing.
TEST_F(CompatibleServerCommands, RemovesASavedServerWithItsKeyAndRefusesAnotherAccounts) {
    const std::string desk = s_server->base_url();
    const auto [desk_id, laptop_id] = save_desk_and_laptop("sk-desk-0123456789", "sk-laptop-0123456789");
    ASSERT_FALSE(HasFailure());
    const std::optional<std::string> desk_ref = desk_id, laptop_ref = laptop_id;
    ASSERT_TRUE(key_present(*desk_ref));
    ASSERT_TRUE(key_present(*laptop_ref));
    // Another account's server of its own, kept through all of it.
    sign_in(8);
    ASSERT_TRUE(save_server(desk, "Bob's desk", "sk-bob-0123456789").ok);
    const auto bob_ref = text("SELECT credential_ref FROM provider_state WHERE owner_account_id = 8");
    ASSERT_TRUE(bob_ref.has_value());
    ASSERT_NE(bob_ref, desk_ref);
    sign_in(7);

    const struct {
        const char* name;
        json::Value input;
        std::string sentence;
    } refused[] = {
        {"another account's server", {{"serverId", *bob_ref}}, "This server is not saved for the signed-in account."},
        {"unknown server", {{"serverId", "provider-credential-nothing"}}, "This server is not saved for the signed-in account."},
        {"no server named", json::Value::object(), "serverId"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        const Answer answer = call("remove_openai_compatible_server", {{"input", row.input}});
        ASSERT_FALSE(answer.ok);
        EXPECT_NE(answer.error().find(row.sentence), std::string::npos) << answer.error();
    }
    EXPECT_EQ(count("1"), "3");
    for (const auto& ref : {*desk_ref, *laptop_ref, *bob_ref}) EXPECT_TRUE(key_present(ref)) << ref;

    // The one not in use: its row, its models and its key go; the setup stays.
    const std::string setup_before =
        text("SELECT CAST(state_revision AS TEXT) || status FROM provider_state WHERE owner_account_id = 7").value_or("");
    const Answer removed = call("remove_openai_compatible_server", {{"input", {{"serverId", *desk_ref}}}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(count("credential_ref = '" + *desk_ref + "'"), "0");
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM openai_compatible_server_models WHERE credential_ref = '" +
                   *desk_ref + "'"),
              "0");
    EXPECT_FALSE(key_present(*desk_ref));
    EXPECT_TRUE(key_present(*laptop_ref));
    EXPECT_TRUE(key_present(*bob_ref));
    EXPECT_EQ(stored_ref(), laptop_ref);
    EXPECT_EQ(text("SELECT CAST(state_revision AS TEXT) || status FROM provider_state WHERE owner_account_id = 7"),
              setup_before);
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM receipts WHERE action = 'Remove OpenAI-compatible Server'"),
              "1");
    // Removed once: a second removal finds nothing.
    const Answer again = call("remove_openai_compatible_server", {{"input", {{"serverId", *desk_ref}}}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error(), "This server is not saved for the signed-in account.");

    // The one in use is disconnected, its key gone with it.
    const Answer in_use = call("remove_openai_compatible_server", {{"input", {{"serverId", *laptop_ref}}}});
    ASSERT_TRUE(in_use.ok) << in_use.error();
    EXPECT_EQ(count("owner_account_id = 7"), "0");
    EXPECT_FALSE(key_present(*laptop_ref));
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");

    EXPECT_EQ(count("owner_account_id = 8"), "1");
    EXPECT_TRUE(key_present(*bob_ref));
}

}  // namespace
}  // namespace talix::providers::test
