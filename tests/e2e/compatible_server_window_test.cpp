// A model server of one's own in the real window at 1280×800, against the
// real llama.cpp llama-server on loopback: each of two accounts saves its
// server with a label, sees it checked live, picks the server's model from
// its list, and gets an answer in the chat with that model; each account
// lists only its own server and opens only its own conversations: the one
// it left open, after the other account and after a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/standin_window_test.h"
#include "e2e/webdriver_keys.h"
#include "support/llama_server.h"
#include "support/build_tree.h"
#include "support/two_accounts.h"

namespace talix::e2e {
namespace compatible_server_window_test {

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);

using keys::ENTER;

class CompatibleServerWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.account_service = true,
                                                    .handle = std::string(test::FIRST_PERSON.handle),
                                                    .password = std::string(test::FIRST_PERSON.password)}));
        test::add_second_person(*m_accounts);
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

    Result<void> sign_out() {
        TRY(click("#nav-accounts"));
        TRY(click(".account-actions button:first-child:not([disabled])"));
        TRY(element("input[name=password]"));
        return {};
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
    void set_up_and_chat(const std::string& label) {
        const std::string url = m_server->base_url();
        ASSERT_TRUE(click("#nav-providers"));
        auto form = settle({"#compatible-server-address", "#compatible-server-save"});
        ASSERT_TRUE(form) << failure(form.error());
        ASSERT_TRUE(type("#compatible-server-address", url));
        ASSERT_TRUE(type("#compatible-server-label", label));
        ASSERT_TRUE(click("#compatible-server-save:not([disabled])"));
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
        auto answer = wait_until("the model's answer", [&]() -> Result<bool> {
            // The stored answer, once the run has stopped streaming.
            auto live = TRY(texts(".ruvek-run-live"));
            auto shown = TRY(texts(".ruvek-message-assistant .ruvek-message-content"));
            auto status = TRY(texts(".ruvek-message-assistant .ruvek-message-status"));
            return live.empty() && shown.size() == 1 && !shown.back().empty() && status.empty();
        });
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

    std::unique_ptr<talix::test::LlamaServer> m_server;
};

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
        auto signed_out = sign_out();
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
