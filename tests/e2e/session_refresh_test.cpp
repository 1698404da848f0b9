// A session that outlives its access token, in the real window: the account
// service stand-in issues 20-second sessions, the user signs in, saves an
// "OpenAI" key against an OpenAI-compatible stand-in whose catalog lists one
// model, and chats. Turns keep working after the first token has expired
// (the program renews it before its expiry); when the service then refuses
// the renewal, the Accounts area asks to sign in again, a restart opens
// without start-up notes, and "Sign in again" leads back to a working chat.
// Every turn goes out with the model the provider check proved.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/standin_window_test.h"
#include "support/account_service_standin.h"
#include "support/build_tree.h"
#include "support/http_server.h"

namespace talix::e2e {
namespace session_refresh_test {

using json = nlohmann::json;
using SessionState = talix::test::AccountServiceStandin::SessionState;

constexpr std::string_view HANDLE = "ada@example.com";
constexpr std::string_view PASSWORD = "correct horse battery";
constexpr std::string_view API_KEY = "sk-e2e-session-refresh-key";
constexpr std::string_view PROVEN_MODEL = "gpt-journey-tiny";
constexpr std::string_view ANSWER = "Still here.";
constexpr std::int64_t LIFETIME_SECONDS = 20;
constexpr std::string_view ENTER = "\xee\x80\x87";  // WebDriver's Enter, U+E007

class SessionRefreshWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        open_with_standins({.account_service = true,
                            .access_lifetime = LIFETIME_SECONDS,
                            .serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }});
    }

    // An OpenAI-compatible endpoint whose catalog lists one model; every
    // streamed turn answers ANSWER and records the model it was sent with.
    void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {std::string(PROVEN_MODEL)}, body)) return;
        {
            std::lock_guard lock(m_mutex);
            m_run_models.push_back(body.value("model", ""));
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(openai_standin::chunk({{"role", "assistant"}, {"content", std::string(ANSWER)}}, nullptr));
        exchange.send_chunk(openai_standin::chunk(json::object(), "stop"));
        exchange.send_chunk(openai_standin::stream_end());
        exchange.end_chunked();
    }

    std::vector<std::string> run_models() {
        std::lock_guard lock(m_mutex);
        return m_run_models;
    }

    // Sends `text` and waits for that turn's answer: one more assistant
    // message than before, showing ANSWER.
    Result<void> chat_turn(std::string_view text) {
        TRY(click("#nav-ruvek"));
        // The conversation on screen has loaded before its answers are counted.
        TRY(settle({"#ruvek-composer"}));
        const std::size_t before = TRY(texts(".ruvek-message-assistant .ruvek-message-content")).size();
        TRY(type("#ruvek-composer", std::string(text) + std::string(ENTER)));
        return wait_until(fmt::format("the answer to \"{}\"", text), [&]() -> Result<bool> {
            auto answers = TRY(texts(".ruvek-message-assistant .ruvek-message-content"));
            return answers.size() > before && answers.back() == ANSWER;
        });
    }

    Result<std::string> account_status() {
        auto workspace = TRY(invoke("bootstrap_workspace", json::object()));
        return workspace.at("account").value("status", "");
    }

    std::mutex m_mutex;
    std::vector<std::string> m_run_models;
};

TEST_F(SessionRefreshWindowTest, ChatOutlivesTheTokenAndARefusedRenewalLeadsBackThroughSignIn) {
    auto signed_in = sign_in_through_the_form(HANDLE, PASSWORD);
    ASSERT_TRUE(signed_in) << failure(signed_in.error());
    const auto first_expiry = std::chrono::steady_clock::now() + std::chrono::seconds(LIFETIME_SECONDS);
    const std::string first_token = m_accounts->sessions().back().access_token;

    // The provider typed with capitals is saved as the provider it names.
    ASSERT_TRUE(click("#nav-workspace"));
    ASSERT_TRUE(click("#setup-provider"));
    auto saved = save_provider_form("OpenAI", API_KEY);
    ASSERT_TRUE(saved) << failure(saved.error());
    auto verified = wait_until("the provider verified", [&]() -> Result<bool> {
        auto shown = TRY(texts("#provider-status"));
        return !shown.empty() && shown.front() == "Verified";
    });
    ASSERT_TRUE(verified) << failure(verified.error());
    auto name = one_text("#provider-name");
    ASSERT_TRUE(name) << failure(name.error());
    EXPECT_EQ(*name, "OpenAI");
    auto saved_as = attributes("#provider-name", "data-provider");
    ASSERT_TRUE(saved_as) << failure(saved_as.error());
    EXPECT_EQ(*saved_as, std::vector<std::string>{"openai"});

    // The picker moves to the model the check proved and says so.
    ASSERT_TRUE(click("#nav-ruvek"));
    auto changed = one_text("#ruvek-chat-model-changed");
    ASSERT_TRUE(changed) << failure(changed.error());
    EXPECT_NE(changed->find(fmt::format("\"{}\", the model the provider check answered with", PROVEN_MODEL)),
              std::string::npos)
        << *changed;
    auto picked = value_of("#ruvek-chat-model");
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, PROVEN_MODEL);

    auto first = chat_turn("Are you there?");
    ASSERT_TRUE(first) << failure(first.error());

    // Past the first token's lifetime: renewed on its own, the chat goes on.
    auto renewed = wait_until("the first session renewed", [&]() -> Result<bool> {
        auto session = m_accounts->session_by_access_token(first_token);
        return session && session->state == SessionState::rotated;
    });
    ASSERT_TRUE(renewed) << failure(renewed.error());
    std::this_thread::sleep_until(first_expiry + std::chrono::seconds(1));
    auto second = chat_turn("And now?");
    ASSERT_TRUE(second) << failure(second.error());

    // The service stops renewing: the account asks to sign in again.
    m_accounts->refuse_refreshes(true);
    auto refused = wait_until("the account reconnect required", [&]() -> Result<bool> {
        return TRY(account_status()) == "reconnect_required";
    });
    ASSERT_TRUE(refused) << failure(refused.error());

    // A restart in that state opens without start-up notes.
    auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->value("required", true), false) << status->dump();
    EXPECT_EQ(status->value("message", ""), "TALIX OS workspace is ready.") << status->dump();

    ASSERT_TRUE(click("#nav-accounts"));
    auto ended = one_text(".account-reconnect-required .account-session-message");
    ASSERT_TRUE(ended) << failure(ended.error());
    EXPECT_EQ(*ended, "Your Corvantis session has ended. Sign in again to continue.");
    screenshot("account-reconnect-required");

    // "Sign in again": the form comes back with the e-mail, and the chat works.
    m_accounts->refuse_refreshes(false);
    ASSERT_TRUE(click(".account-reconnect-required button"));
    auto again = sign_in_through_the_form(HANDLE, PASSWORD);
    ASSERT_TRUE(again) << failure(again.error());
    auto third = chat_turn("Back again?");
    ASSERT_TRUE(third) << failure(third.error());

    for (const auto& model : run_models()) EXPECT_EQ(model, PROVEN_MODEL);
}

}  // namespace session_refresh_test
}  // namespace talix::e2e
