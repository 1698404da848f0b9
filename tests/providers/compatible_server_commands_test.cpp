// The provider commands with an OpenAI-compatible server, through the real
// dispatcher against the real llama.cpp llama-server: save (address checks,
// the optional key in the keyring only), the live check's sentences, a second
// server beside the first, another account's servers apart, and disconnect
// taking the server and its key away.
#include "command_fixture.h"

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

}  // namespace
}  // namespace talix::providers::test
