// A model server of one's own in the real window at 1280×800, against the
// real llama.cpp llama-server on loopback: each of two accounts saves its
// server with a label, sees it checked live, picks the server's model from
// its list, and gets an answer in the chat with that model; each account
// lists only its own server and opens only its own conversations: the one
// it left open, after the other account and after a restart. Beside it,
// servers as strict as Ollama and vLLM (404 for a model they do not serve)
// set up one after another, each used with its own models.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/llama_server.h"
#include "support/strict_model_server.h"
#include "support/build_tree.h"
#include "support/two_accounts.h"

namespace talix::e2e {
namespace compatible_server_window_test {

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

using keys::ENTER;

class CompatibleServerWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_for_two_people());
        // Started after the session, so it listens where the program looks.
        // Room enough in its context for the chat's tools.
        auto started = talix::test::LlamaServer::start(16, 8192, "tiny");
        ASSERT_TRUE(started) << started.error();
        m_server = std::move(*started);
    }
    void TearDown() override {
        StandinWindowTest::TearDown();
        m_server.reset();
    }

    Result<void> shows(std::string_view css, std::string_view expected) {
        return wait_until(fmt::format("{} showing \"{}\"", css, expected), [&]() -> Result<bool> {
            auto shown = TRY(texts(css));
            return !shown.empty() && shown.front() == expected;
        });
    }

    // The account's saved servers as the page's bridge lists them: label and
    // whether it is in use.
    Result<std::vector<std::string>> saved_servers() {
        auto listed = TRY(invoke("list_openai_compatible_servers", json::object()));
        std::vector<std::string> out;
        for (const auto& server : listed)
            out.push_back(server.value("label", "") + (server.value("inUse", false) ? " (in use)" : ""));
        return out;
    }

    // Saves the server under `label`, checks it, picks its model and gets an
    // answer in a new conversation, all through the window.
    // Types the server's address and label in Providers and presses "Save and verify".
    void save_server(const std::string& url, const std::string& label) {
        ASSERT_TRUE(click("#nav-providers"));
        auto form = settle({"#compatible-server-address", "#compatible-server-save:not([disabled])"});
        ASSERT_TRUE(form) << failure(form.error());
        ASSERT_TRUE(type("#compatible-server-address", url));
        ASSERT_TRUE(type("#compatible-server-label", label));
        ASSERT_TRUE(click("#compatible-server-save:not([disabled])"));
    }

    void set_up_and_chat(const std::string& label) {
        const std::string url = m_server->base_url();
        ASSERT_NO_FATAL_FAILURE(save_server(url, label));
        const std::string answered = "The server at " + url + " answered, and model tiny replied.";
        auto checked = shows("#compatible-server-check", answered);
        ASSERT_TRUE(checked) << failure(checked.error());
        auto in_use = shows("#compatible-servers li[data-in-use=\"true\"] strong", label);
        ASSERT_TRUE(in_use) << failure(in_use.error());
        auto verified = shows("#provider-status", "Verified");
        ASSERT_TRUE(verified) << failure(verified.error());

        // The model from the server's own list.
        auto offered = settle({"#compatible-server-model option[value=\"tiny\"]"});
        ASSERT_TRUE(offered) << failure(offered.error());
        ASSERT_TRUE(click("#compatible-server-model option[value=\"tiny\"]"));
        ASSERT_TRUE(click("#compatible-server-use-model:not([disabled])"));
        auto used = shows("#compatible-server-check", answered);
        ASSERT_TRUE(used) << failure(used.error());
        screenshot("compatible-server-" + label);

        ASSERT_TRUE(click("#nav-ruvek"));
        auto picked = wait_until("the chat's model on the server's", [&]() -> Result<bool> {
            auto value = value_of("#ruvek-chat-model");
            return value && *value == "tiny";
        });
        ASSERT_TRUE(picked) << failure(picked.error());
        // Each account starts with no conversation of its own: nothing is
        // open and the list is empty, whatever the account before had open.
        // Regression: the chat kept the first account's conversation open
        // and the second account's Send failed on it.
        auto fresh = wait_until("this account's empty list", [&]() -> Result<bool> {
            auto open = TRY(texts(".ruvek-open-conversation"));
            auto title = TRY(texts("#ruvek-conversation-title"));
            auto empty = TRY(texts(".ruvek-conversation-list .ruvek-empty"));
            return open.empty() && title.empty() && empty.size() == 1;
        });
        ASSERT_TRUE(fresh) << failure(fresh.error());
        ASSERT_TRUE(type("#ruvek-composer", "Say hello to " + label + "." + std::string(ENTER)));
        auto answer = stored_answers(1);
        ASSERT_TRUE(answer) << failure(answer.error());
        // A newer conversation made from the list, then the first one open
        // again: the one left open is not the newest.
        ASSERT_TRUE(type("#ruvek-new-title", label + " notes"));
        ASSERT_TRUE(click("#ruvek-new-conversation-create:not([disabled])"));
        auto notes = shows("#ruvek-conversation-title", label + " notes");
        ASSERT_TRUE(notes) << failure(notes.error());
        ASSERT_TRUE(click(".ruvek-conversation-list li:last-child .ruvek-open-conversation"));
        auto first = shows("#ruvek-conversation-title", "Say hello to " + label + ".");
        ASSERT_TRUE(first) << failure(first.error());
    }

    // Waits until the open conversation shows `count` stored answers, the
    // run no longer streaming.
    Result<void> stored_answers(std::size_t count) {
        return wait_until("the model's answer", [&]() -> Result<bool> {
            auto live = TRY(texts(".ruvek-run-live"));
            auto shown = TRY(texts(".ruvek-message-assistant .ruvek-message-content"));
            auto status = TRY(texts(".ruvek-message-assistant .ruvek-message-status"));
            return live.empty() && shown.size() == count && !shown.back().empty() && status.empty();
        });
    }

    // `text` sent from the composer of a new conversation named `title`,
    // and its stored answer.
    Result<void> chat_in_new(const std::string& title, const std::string& text) {
        TRY(type("#ruvek-new-title", title));
        TRY(click("#ruvek-new-conversation-create:not([disabled])"));
        TRY(shows("#ruvek-conversation-title", title));
        TRY(type("#ruvek-composer", text + std::string(ENTER)));
        return stored_answers(1);
    }

    // Clicks the option the chat's picker names `label`.
    Result<void> pick_in_chat(const std::string& label) {
        auto options = TRY(texts("#ruvek-chat-model option"));
        const auto found = std::find(options.begin(), options.end(), label);
        if (found == options.end()) return fail("the picker has no \"" + label + "\"");
        return click(fmt::format("#ruvek-chat-model:not([disabled]) option:nth-child({})", found - options.begin() + 1));
    }

    std::unique_ptr<talix::test::LlamaServer> m_server;
};

// Servers that answer only for the models they serve, as Ollama and vLLM do,
// in the real window: the first saved and verified gives the chat a model it
// serves, a second saved beside it is checked with its own model and put into
// use, the first is put back from its row, and the chat's picker names each
// server's models once and sends a pick to its own server. Regression: the
// first message after a passed check failed with the server's 404 for
// Ruvek's default model, and the second server was checked with the first's.
TEST_F(CompatibleServerWindowTest, StrictServersAreSetUpOneAfterAnotherAndEachGetsItsOwnModel) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    auto ollama = talix::test::StrictModelServer::start(talix::test::StrictDialect::ollama, {"qwen2.5:7b"},
                                                        "Hello from Ollama.");
    auto vllm = talix::test::StrictModelServer::start(talix::test::StrictDialect::vllm, {"llama3.1:8b"},
                                                      "Hello from vLLM.");
    ASSERT_TRUE(ollama && vllm);
    auto signed_in = sign_in_through_the_form(test::FIRST_PERSON.handle, test::FIRST_PERSON.password);
    ASSERT_TRUE(signed_in) << failure(signed_in.error());

    ASSERT_NO_FATAL_FAILURE(save_server((*ollama)->base_url(), "Ollama"));
    auto first = shows("#compatible-server-check",
                       "The server at " + (*ollama)->base_url() + " answered, and model qwen2.5:7b replied.");
    ASSERT_TRUE(first) << failure(first.error());
    auto named = shows("#provider-name", "Ollama");
    ASSERT_TRUE(named) << failure(named.error());
    auto keyless = shows("#provider-credential", "No key");
    ASSERT_TRUE(keyless) << failure(keyless.error());

    ASSERT_TRUE(click("#nav-ruvek"));
    auto on_ollama = chat_in_new("First", "Say hello.");
    ASSERT_TRUE(on_ollama) << failure(on_ollama.error());
    EXPECT_EQ((*ollama)->refused_count(), 0u) << "a model Ollama does not serve was sent to it";
    ASSERT_FALSE((*ollama)->asked_models().empty());
    EXPECT_EQ((*ollama)->asked_models().back(), "qwen2.5:7b");

    // A second server beside it: checked with a model it lists, then in use.
    ASSERT_NO_FATAL_FAILURE(save_server((*vllm)->base_url(), "vLLM"));
    auto second = shows("#compatible-server-check",
                        "The server at " + (*vllm)->base_url() + " answered, and model llama3.1:8b replied.");
    ASSERT_TRUE(second) << failure(second.error());
    auto vllm_in_use = shows("#compatible-servers li[data-in-use=\"true\"] strong", "vLLM");
    ASSERT_TRUE(vllm_in_use) << failure(vllm_in_use.error());
    EXPECT_EQ((*vllm)->refused_count(), 0u);
    screenshot("strict-servers-second-in-use");

    // The first put back into use from its own row.
    ASSERT_TRUE(click("button[aria-label=\"Check and use \u201cOllama\u201d\"]:not([disabled])"));
    auto back = shows("#compatible-servers li[data-in-use=\"true\"] strong", "Ollama");
    ASSERT_TRUE(back) << failure(back.error());

    // The chat's picker names each server's model once; a pick of the
    // other server's model switches to it and the next message goes there.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto listed = wait_until("every server's models in the picker", [&]() -> Result<bool> {
        auto options = TRY(texts("#ruvek-chat-model option"));
        return options == std::vector<std::string>{"qwen2.5:7b \u00b7 Ollama", "llama3.1:8b \u00b7 vLLM"};
    });
    ASSERT_TRUE(listed) << failure(listed.error());
    auto picked = pick_in_chat("llama3.1:8b \u00b7 vLLM");
    ASSERT_TRUE(picked) << failure(picked.error());
    auto chosen = shows("#ruvek-chat-model-done", "Server and model chosen.");
    ASSERT_TRUE(chosen) << failure(chosen.error());
    const std::size_t asked = (*vllm)->asked_models().size();
    auto on_vllm = chat_in_new("Second", "Say hello.");
    ASSERT_TRUE(on_vllm) << failure(on_vllm.error());
    ASSERT_GT((*vllm)->asked_models().size(), asked) << "the message did not reach the server picked";
    EXPECT_EQ((*vllm)->asked_models().back(), "llama3.1:8b");
    EXPECT_EQ((*ollama)->refused_count(), 0u);
    EXPECT_EQ((*vllm)->refused_count(), 0u);
    screenshot("strict-servers-picked-in-chat");
}

TEST_F(CompatibleServerWindowTest, TwoAccountsEachSetUpTheirServerPickItsModelAndGetAnAnswer) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const struct {
        const test::Person* person;
        std::string label;
    } people[] = {{&test::FIRST_PERSON, "Ada's llama"}, {&test::SECOND_PERSON, "Bob's llama"}};
    for (const auto& row : people) {
        SCOPED_TRACE(std::string(row.person->handle));
        auto signed_in = sign_in_through_the_form(row.person->handle, row.person->password);
        ASSERT_TRUE(signed_in) << failure(signed_in.error());
        ASSERT_NO_FATAL_FAILURE(set_up_and_chat(row.label));
        auto servers = saved_servers();
        ASSERT_TRUE(servers) << servers.error();
        EXPECT_EQ(*servers, std::vector<std::string>{row.label + " (in use)"});
        auto signed_out = sign_out_through_the_form();
        ASSERT_TRUE(signed_out) << failure(signed_out.error());
    }
    // Back in the first account: its own server only, still in use.
    auto again = sign_in_through_the_form(test::FIRST_PERSON.handle, test::FIRST_PERSON.password);
    ASSERT_TRUE(again) << failure(again.error());
    auto servers = saved_servers();
    ASSERT_TRUE(servers) << servers.error();
    EXPECT_EQ(*servers, std::vector<std::string>{"Ada's llama (in use)"});
    // The chat opens the conversation the first account left open, not its
    // newest, and lists none of the second's. Regression: coming back to an
    // account opened its newest conversation.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto own = shows("#ruvek-conversation-title", "Say hello to Ada's llama.");
    ASSERT_TRUE(own) << failure(own.error());
    auto listed = texts(".ruvek-open-conversation");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::string>{"Ada's llama notes", "Say hello to Ada's llama."}));
    screenshot("compatible-server-back-in-the-first-account");

    // And after a restart, the same one.
    ASSERT_TRUE(m_harness->close_session(BINARY, WAIT));
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << failure(reopened.error());
    ASSERT_TRUE(driver().set_window_size(1280, 800));
    ASSERT_TRUE(click("#nav-ruvek"));
    auto kept = shows("#ruvek-conversation-title", "Say hello to Ada's llama.");
    ASSERT_TRUE(kept) << failure(kept.error());
}

}  // namespace compatible_server_window_test
}  // namespace talix::e2e
