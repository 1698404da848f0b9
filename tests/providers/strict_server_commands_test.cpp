// The provider commands with model servers that answer only for the models
// they serve (Ollama's and vLLM's 404 for any other name), through the real
// dispatcher: the chat's model after a first setup's check, a second server
// checked and put into use with a model it lists, a chat model the server
// does not serve corrected with the line the picker shows, Disconnect
// keeping the server saved and Remove taking it with its key, and a model
// of a server no longer in use never sent to the provider after it. "The
// chat" below sends as a run does: the route's correction, then a request
// with the provider state's model.
#include "command_fixture.h"

#include "ruvek/provider/client.h"
#include "ruvek/store/identity_settings.h"
#include "support/strict_model_server.h"

namespace talix::providers::test {
namespace strict_server_commands_test {

using talix::test::StrictDialect;
using talix::test::StrictModelServer;

class StrictServerCommands : public ProviderCommands {
protected:
    void SetUp() override {
        ProviderCommands::SetUp();
        if (HasFatalFailure()) return;
        // The chat's settings as its first opening leaves them: Ruvek's default model.
        exec("INSERT OR IGNORE INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, "
             "updated_at) VALUES ('account.7', 'default', 'openai/gpt-4.1-mini', 24, '2026-01-01T00:00:00.000Z')");
    }
    Answer save_server(const std::string& url, const std::string& label) {
        return call("save_provider_setup",
                    {{"input", {{"provider", "openai_compatible"}, {"baseUrl", url}, {"label", label}}}});
    }
    std::string chat_model() {
        return text("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = 'account.7'").value_or("<none>");
    }
    std::optional<std::string> server_ref(const std::string& label) {
        return text("SELECT credential_ref FROM openai_compatible_servers WHERE owner_account_id = 7 AND label = '" +
                    label + "'");
    }
    // One message as a run sends it; the model it went with, or the
    // sentence it failed with.
    Result<std::string> send_as_the_chat_does() {
        auto database = db();
        TRY(ruvek::store::correct_route_model(database, "account.7"));
        const auto state = TRY(ruvek::store::provider_state(database, "account.7"));
        if (!state.assistant_available) return fail("the chat has no provider that can answer");
        ruvek::provider::ProviderRunSnapshot snapshot{state.provider, state.method, state.credential_ref, state.model};
        auto client = TRY(ruvek::provider::TalixProviderClient::from_snapshot(snapshot, nullptr, {}));
        ruvek::types::ProviderChatRequest request;
        request.model = state.model;
        request.messages.push_back({"user", "Hello", {}, std::nullopt});
        TRY(client.complete(request));
        return state.model;
    }
};

// A strict server saved as the first setup: its check passes on a model
// it lists, and the chat then sends that model (or the user's pick), never
// Ruvek's default. Regression: the default stayed and the first message
// failed with the server's 404.
TEST_F(StrictServerCommands, AFirstSetupsCheckGivesTheChatAModelTheServerServes) {
    const struct {
        const char* name;
        StrictDialect dialect;
        std::optional<std::string> picked;
        std::string expected;
    } cases[] = {
        {"Ollama, no pick", StrictDialect::ollama, std::nullopt, "qwen2.5:7b"},
        {"vLLM, no pick", StrictDialect::vllm, std::nullopt, "qwen2.5:7b"},
        {"Ollama, the second model picked", StrictDialect::ollama, "llama3.2:1b", "llama3.2:1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE ruvek_runtime_settings SET model = 'openai/gpt-4.1-mini'");
        auto server = StrictModelServer::start(c.dialect, {"qwen2.5:7b", "llama3.2:1b"});
        ASSERT_TRUE(server) << server.error();
        ASSERT_TRUE(save_server((*server)->base_url(), "Ollama").ok);
        const auto ref = stored_ref();
        ASSERT_TRUE(ref.has_value());
        Answer checked = c.picked ? call("select_openai_compatible_server",
                                         {{"input", {{"serverId", *ref}, {"model", *c.picked}}}})
                                  : call("verify_ruvek_provider", json::Value::object());
        ASSERT_TRUE(checked.ok) << checked.error();
        EXPECT_TRUE(checked.value.value("ok", false)) << checked.value.dump();
        EXPECT_EQ(checked.value.value("message", ""),
                  "The server at " + (*server)->base_url() + " answered, and model " + c.expected + " replied.");
        EXPECT_EQ(chat_model(), c.expected);
        // The check's list names each model with its server once.
        ASSERT_FALSE(checked.value["models"].empty());
        EXPECT_EQ(checked.value["models"][0].value("label", ""), "qwen2.5:7b \u00b7 Ollama");

        const auto sent = send_as_the_chat_does();
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, c.expected);
        EXPECT_EQ((*server)->refused_count(), 0u) << "a model the server does not serve was sent";
        ASSERT_TRUE(call("remove_openai_compatible_server", {{"input", {{"serverId", *ref}}}}).ok);
    }
}

// A chat model the server in use does not serve (a name kept from another
// server, typed in the settings) is corrected to one it does before the next
// message, and the chat is told once.
TEST_F(StrictServerCommands, AChatModelTheServerDoesNotServeIsCorrectedWithALine) {
    auto server = StrictModelServer::start(StrictDialect::vllm, {"qwen2.5:7b"});
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(save_server((*server)->base_url(), "vLLM box").ok);
    ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
    exec("UPDATE ruvek_runtime_settings SET model = 'llama3.1:8b'");

    const auto sent = send_as_the_chat_does();
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, "qwen2.5:7b");
    EXPECT_EQ(chat_model(), "qwen2.5:7b");
    EXPECT_EQ((*server)->refused_count(), 0u);
    // The correction that the chat's next reading says, proven by the check.
    auto database = db();
    exec("UPDATE ruvek_runtime_settings SET model = 'llama3.1:8b'");
    const auto changed = ruvek::store::correct_route_model(database, "account.7");
    ASSERT_TRUE(changed) << changed.error();
    ASSERT_TRUE(changed->has_value());
    EXPECT_EQ((*changed)->from, "llama3.1:8b");
    EXPECT_EQ((*changed)->to, "qwen2.5:7b");
    EXPECT_TRUE((*changed)->proven);
}

// With one strict server in use, a second is saved, picked and tried again:
// each check asks the server with a model that server lists (the user's
// pick, else its first), never the first server's, and a pick of one
// server's model is sent to that server. Regression: the switch checked the
// new server with the chat's model of the first ("'qwen2.5:7b' is not a
// model this server offers.") and Try again repeated it.
TEST_F(StrictServerCommands, ASecondServerIsCheckedWithAModelItLists) {
    auto ollama = StrictModelServer::start(StrictDialect::ollama, {"qwen2.5:7b"});
    auto vllm = StrictModelServer::start(StrictDialect::vllm, {"llama3.1:8b", "mistral:7b"});
    ASSERT_TRUE(ollama && vllm);
    ASSERT_TRUE(save_server((*ollama)->base_url(), "Ollama").ok);
    ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
    const auto ollama_ref = server_ref("Ollama");
    ASSERT_EQ(chat_model(), "qwen2.5:7b");

    // Saved beside the server in use: checked with its own first model.
    const Answer second = save_server((*vllm)->base_url(), "vLLM");
    ASSERT_TRUE(second.ok) << second.error();
    const json::Value check = second.value["provider"]["serverCheck"];
    EXPECT_TRUE(check.value("ok", false)) << check.dump();
    EXPECT_EQ(check.value("message", ""),
              "The server at " + (*vllm)->base_url() + " answered, and model llama3.1:8b replied.");
    const auto vllm_ref = server_ref("vLLM");
    EXPECT_EQ(stored_ref(), vllm_ref);
    EXPECT_EQ(chat_model(), "llama3.1:8b");
    EXPECT_EQ((*vllm)->refused_count(), 0u);

    const struct {
        const char* name;
        std::optional<std::string> server;
        std::optional<std::string> model;
        StrictModelServer* expected_server;
        std::string expected_model;
    } picks[] = {
        {"back to the first server with its model", ollama_ref, "qwen2.5:7b", ollama->get(), "qwen2.5:7b"},
        {"the second server's other model", vllm_ref, "mistral:7b", vllm->get(), "mistral:7b"},
        {"a try again without a model: the chat's is not this server's", ollama_ref, std::nullopt, ollama->get(),
         "qwen2.5:7b"},
    };
    for (const auto& p : picks) {
        SCOPED_TRACE(p.name);
        json::Value input = {{"serverId", p.server.value_or("")}};
        if (p.model) input["model"] = *p.model;
        const Answer picked = call("select_openai_compatible_server", {{"input", input}});
        ASSERT_TRUE(picked.ok) << picked.error();
        EXPECT_TRUE(picked.value.value("ok", false)) << picked.value.dump();
        EXPECT_EQ(stored_ref(), p.server);
        EXPECT_EQ(chat_model(), p.expected_model);
        const std::size_t asked = p.expected_server->asked_models().size();
        const auto sent = send_as_the_chat_does();
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, p.expected_model);
        ASSERT_EQ(p.expected_server->asked_models().size(), asked + 1) << "the message went to another server";
    }
    EXPECT_EQ((*ollama)->refused_count(), 0u);
    EXPECT_EQ((*vllm)->refused_count(), 0u);

    // The user's own pick of a model the server does not list is refused
    // by the check, with the server's list left as it was.
    const Answer wrong =
        call("select_openai_compatible_server", {{"input", {{"serverId", *vllm_ref}, {"model", "qwen2.5:7b"}}}});
    ASSERT_TRUE(wrong.ok) << wrong.error();
    EXPECT_EQ(wrong.value.value("message", ""), "'qwen2.5:7b' is not a model this server offers.");
    EXPECT_EQ(stored_ref(), ollama_ref);

    // Every saved server lists its own models, for the picker.
    const Answer listed = call("list_openai_compatible_servers", json::Value::object());
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0]["models"], json::Value::array({"qwen2.5:7b"}));
    EXPECT_EQ(listed.value[1]["models"], json::Value::array({"llama3.1:8b", "mistral:7b"}));
}

// Disconnect stops using the server and keeps it saved with its key, and
// the chat's model of that server is not sent to the provider that serves
// next; Remove takes a saved server off the list with its key, the one in
// use included. Regression: Disconnect deleted the server, and the next
// message went to the OpenAI key with the server's model name.
TEST_F(StrictServerCommands, DisconnectKeepsTheServerAndRemoveTakesItWithItsKey) {
    auto server = StrictModelServer::start(StrictDialect::ollama, {"qwen2.5:0.5b"});
    ASSERT_TRUE(server) << server.error();
    const Answer saved = call("save_provider_setup", {{"input",
                                                       {{"provider", "openai_compatible"},
                                                        {"baseUrl", (*server)->base_url()},
                                                        {"label", "Ollama"},
                                                        {"apiKey", "sk-ollama-0123456789"}}}});
    ASSERT_TRUE(saved.ok) << saved.error();
    const auto ref = stored_ref();
    ASSERT_TRUE(ref.has_value());
    ASSERT_TRUE(call("verify_ruvek_provider", json::Value::object()).value.value("ok", false));
    ASSERT_EQ(chat_model(), "qwen2.5:0.5b");

    const Answer gone = call("disconnect_provider", json::Value::object());
    ASSERT_TRUE(gone.ok) << gone.error();
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");
    EXPECT_EQ(server_ref("Ollama"), ref);
    EXPECT_TRUE(key_present(*ref));
    const Answer listed = call("list_openai_compatible_servers", json::Value::object());
    ASSERT_TRUE(listed.ok && listed.value.size() == 1u) << listed.value.dump();
    EXPECT_FALSE(listed.value[0].value("inUse", true));
    EXPECT_EQ(listed.value[0]["models"], json::Value::array({"qwen2.5:0.5b"}));

    // An OpenAI key serves next: its own model, not the server's.
    ASSERT_TRUE(save_key("openai", "sk-openai-0123456789").ok);
    m_standin->on_json("GET /v1/models", 200, R"({"data":[{"id":"gpt-5.4"}]})");
    m_standin->on_json("POST /v1/chat/completions", 200,
                       R"({"model":"gpt-5.4","choices":[{"message":{"role":"assistant","content":"ok"}}]})");
    const Answer openai = call("verify_ruvek_provider", json::Value::object());
    ASSERT_TRUE(openai.ok && openai.value.value("ok", false)) << openai.value.dump();
    {
        auto database = db();
        ASSERT_TRUE(ruvek::store::correct_route_model(database, "account.7"));
        const auto state = ruvek::store::provider_state(database, "account.7");
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->provider, "openai");
        EXPECT_EQ(state->model, "gpt-5.4");
    }

    // Put back into use from its row, then removed while in use: the setup
    // is disconnected and the server goes with its key.
    const Answer back = call("select_openai_compatible_server", {{"input", {{"serverId", *ref}}}});
    ASSERT_TRUE(back.ok && back.value.value("ok", false)) << back.value.dump();
    EXPECT_EQ(stored_ref(), ref);
    const Answer removed = call("remove_openai_compatible_server", {{"input", {{"serverId", *ref}}}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(text("SELECT status FROM provider_state WHERE owner_account_id = 7"), "not_configured");
    EXPECT_EQ(server_ref("Ollama"), std::nullopt);
    EXPECT_FALSE(key_present(*ref));
}

}  // namespace strict_server_commands_test
}  // namespace talix::providers::test
