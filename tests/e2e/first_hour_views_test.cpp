// The first hour's views as a newcomer meets them in the real window, with
// real pointer clicks: signed out, the Teams and Phone link areas say so
// once in the same plain sentence with "Sign in", which opens the form with
// the e-mail field focused; a sign-in the service never answered keeps the
// typed password; the Accounts connection block agrees with "Signed in as";
// empty agent and machine forms say what they need; a refused key reads once,
// without a green "Saved."; at the minimum window size the chat keeps its
// newest line and a run's error above the composer, "Sent." goes when the
// next run starts, and an unreachable provider reads in plain words with
// Retry; tool calls read as cards and the conversation preview stays on one
// line. The account service and the OpenAI API are loopback HTTPS stand-ins.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/standin_window_test.h"
#include "support/account_service_standin.h"
#include "support/http_server.h"

namespace talix::e2e {
namespace first_hour_views_test {

using json = nlohmann::json;
using Route = talix::test::AccountServiceStandin::Route;
using Fault = talix::test::AccountServiceStandin::Fault;

constexpr std::string_view EMAIL = "ada@example.com";
constexpr std::string_view PASSWORD = "correct horse battery";
constexpr std::string_view API_KEY = "sk-e2e-first-hour-views";
constexpr std::string_view WRONG_KEY = "sk-e2e-wrong-key";
constexpr std::string_view LONG = "Write me a long answer";
constexpr std::string_view FAILING = "Fail this one";
constexpr std::string_view TOOL = "Read the greeting file";
constexpr std::string_view GREETING = "Hello from the workspace.\n";
constexpr int LONG_LINES = 60;
// The sentences the views show (accountNotice.tsx, errorLine.tsx).
constexpr std::string_view SIGNED_OUT_PLAIN =
    "You are signed out. Sign in to your Corvantis account to use this; your local files are kept.";
constexpr std::string_view WRONG_KEY_PLAIN = "OpenAI did not accept this API key. Check the key, enter it again and save.";
constexpr std::string_view UNREACHABLE_PLAIN =
    "TALIX OS could not connect to OpenAI. Check your network connection, or the service address if you set one, then "
    "try again.";

class FirstHourViewsWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        open_with_standins({.account_service = true,
                            .handle = std::string(EMAIL),
                            .password = std::string(PASSWORD),
                            .serve = [this](talix::test::HttpExchange& exchange) { serve(exchange); }});
    }

    // The stand-in OpenAI API: the wrong key is refused as the API does; a
    // long answer of numbered lines, a 500 for the failing prompt, and for
    // the tool prompt an fs.read call, then an answer after its result.
    void serve(talix::test::HttpExchange& exchange) {
        const auto& request = exchange.request();
        if (request.header("Authorization").value_or("") == "Bearer " + std::string(WRONG_KEY)) {
            exchange.respond({401, {{"Content-Type", "application/json"}},
                              R"({"error":{"message":"Incorrect API key provided: sk-e2e-****-key.","code":"invalid_api_key"}})"});
            return;
        }
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4", "gpt-5.4-mini"}, body)) return;
        std::string prompt;
        bool tool_result = false;
        for (const auto& message : body.value("messages", json::array())) {
            if (message.value("role", "") == "user" && message["content"].is_string()) prompt = message["content"];
            if (message.value("role", "") == "tool") tool_result = true;
        }
        if (prompt == FAILING) {
            exchange.respond({500, {{"Content-Type", "application/json"}}, R"({"error":{"message":"The server had an error."}})"});
            return;
        }
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        if (prompt == TOOL && !tool_result) {
            const json arguments = {{"path", greeting_path().string()}};
            json call = {{"index", 0}, {"id", "call_greeting"}, {"type", "function"}};
            call["function"] = {{"name", "fs__read"}, {"arguments", arguments.dump()}};
            exchange.send_chunk(openai_standin::chunk({{"role", "assistant"}, {"tool_calls", json::array({call})}}, nullptr));
            exchange.send_chunk(openai_standin::chunk(json::object(), "tool_calls"));
        } else {
            std::string text;
            if (prompt == LONG) {
                for (int i = 1; i < LONG_LINES; ++i) text += fmt::format("Line {} of the long answer.\n\n", i);
                text += "The last line.";
            } else {
                text = "## Done\n\nThe file says **hello**.";
            }
            exchange.send_chunk(openai_standin::chunk({{"role", "assistant"}, {"content", text}}, nullptr));
            exchange.send_chunk(openai_standin::chunk(json::object(), "stop"));
        }
        exchange.send_chunk(openai_standin::stream_end());
        exchange.end_chunked();
    }

    std::filesystem::path greeting_path() {
        std::lock_guard lock(m_mutex);
        return m_greeting;
    }

    // Signs in through the Accounts form with real clicks.
    Result<void> sign_in() { return sign_in_through_the_form(EMAIL, PASSWORD); }

    Result<void> send(std::string_view text) {
        TRY(type("#ruvek-composer", text));
        return click("#ruvek-send:not([disabled])");
    }

    Result<json> page(std::string_view script, const json& args = json::array()) { return driver().execute(script, args); }

    // Whether the element `css` is inside the conversation's visible box and
    // above the composer: its bottom edge is neither scrolled away nor under
    // the composer or the status line.
    Result<bool> in_view_above_composer(std::string_view css) {
        auto seen = TRY(page(
            "const e = [...document.querySelectorAll(arguments[0])].pop();"
            "const box = document.querySelector('.ruvek-chat-scroll');"
            "const composer = document.querySelector('#ruvek-composer-form');"
            "const status = document.querySelector('.frame-status');"
            "if (!e || !box || !composer || !status) return false;"
            "const r = e.getBoundingClientRect(), b = box.getBoundingClientRect();"
            "const c = composer.getBoundingClientRect(), s = status.getBoundingClientRect();"
            "return r.height > 0 && r.bottom <= b.bottom + 1 && r.top >= b.top - 1 && r.bottom <= c.top + 1 &&"
            " c.bottom <= s.top + 1 && b.bottom <= c.top + 1;",
            json::array({std::string(css)})));
        return seen.is_boolean() && seen.get<bool>();
    }

    std::mutex m_mutex;
    std::filesystem::path m_greeting;
};

// Items 5, 7 and 8: signed out in Teams and Phone link, the way to sign in,
// a sign-in the service never answered, the connection block, empty forms.
TEST_F(FirstHourViewsWindowTest, SignedOutAreasSayItOnceSignInKeepsThePasswordAndFormsSayWhatTheyNeed) {
    for (const std::string area : {"teams", "phone"}) {
        SCOPED_TRACE(area);
        ASSERT_TRUE(click("#nav-" + area));
        auto plain = one_text(fmt::format("#{}-account-notice .account-notice-plain", area));
        ASSERT_TRUE(plain) << failure(plain.error());
        EXPECT_EQ(*plain, SIGNED_OUT_PLAIN);
        auto settled = settle({fmt::format("#{}-account-notice", area)});
        ASSERT_TRUE(settled) << failure(settled.error());
        // Once per area, whatever number of its reads were refused.
        auto notices = texts(".account-notice");
        ASSERT_TRUE(notices) << notices.error();
        EXPECT_EQ(notices->size(), 1u);
        auto shown = page("return document.querySelector('.frame-main').innerText;");
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(shown->get<std::string>().find("account_authority_denied"), std::string::npos) << shown->dump();
        EXPECT_EQ(shown->get<std::string>().find("memory authorization denied"), std::string::npos) << shown->dump();
        auto button = one_text(fmt::format("#{}-account-notice-sign-in", area));
        ASSERT_TRUE(button) << failure(button.error());
        EXPECT_EQ(*button, "Sign in");
        screenshot("signed-out-" + area);
    }
    // The phone link says one true state: no phone reaches this desktop, so
    // it is not "ready to pair" either, and the reach is said once.
    auto readiness = one_text("#phone-readiness-status .phone-readiness-plain");
    ASSERT_TRUE(readiness) << failure(readiness.error());
    EXPECT_TRUE(readiness->starts_with("Not ready to pair yet")) << *readiness;
    auto reach = one_text("#phone-reachable");
    ASSERT_TRUE(reach) << failure(reach.error());
    EXPECT_EQ(*reach, "Not yet");
    auto phone_text = page("return document.querySelector('.frame-main').innerText;");
    ASSERT_TRUE(phone_text) << phone_text.error();
    EXPECT_EQ(phone_text->get<std::string>().find("ready to pair and"), std::string::npos) << phone_text->dump();
    auto reach_label = page("const e = document.querySelector('#phone-reachable'); return e ? e.previousElementSibling.textContent : null;");
    ASSERT_TRUE(reach_label) << reach_label.error();
    EXPECT_EQ(*reach_label, "Reachable from a phone");

    // Sign in opens the form with the keyboard in the e-mail field.
    ASSERT_TRUE(click("#phone-account-notice-sign-in"));
    auto focused = wait_until("the e-mail field focused", [&]() -> Result<bool> {
        auto name = TRY(page("return document.activeElement ? document.activeElement.name || '' : '';"));
        return name == "handle";
    });
    ASSERT_TRUE(focused) << failure(focused.error());

    // The service drops the sign-in: the password typed stays for the next try.
    m_accounts->fail_next(Route::login, Fault::reset());
    ASSERT_TRUE(type("input[name=handle]", EMAIL));
    ASSERT_TRUE(type("input[name=password]", PASSWORD));
    ASSERT_TRUE(click(".account-sign-in-form button[type=submit]"));
    auto refused = one_text(".account-sign-in-error .error-plain");
    ASSERT_TRUE(refused) << failure(refused.error());
    EXPECT_EQ(refused->find("TALIX OS could not connect to Corvantis."), 0u) << *refused;
    auto kept = value_of("input[name=password]");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, PASSWORD);
    screenshot("sign-in-could-not-connect");
    ASSERT_TRUE(click(".account-sign-in-form button[type=submit]:not([disabled])"));
    auto signed_in = element(".account-signed-in-email");
    ASSERT_TRUE(signed_in) << failure(signed_in.error());

    // The connection block agrees with "Signed in as", and points to a place that exists.
    auto status = wait_until("the connection asked again", [&]() -> Result<bool> {
        auto shown = TRY(texts(".account-status"));
        return shown == std::vector<std::string>{"Connected"};
    });
    ASSERT_TRUE(status) << failure(status.error());
    auto connection = page("return document.querySelector('.account-connection').innerText;");
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->get<std::string>().find("Velmarr settings"), std::string::npos) << connection->dump();
    screenshot("accounts-signed-in");
    ASSERT_TRUE(click("#account-open-runtimes"));
    auto velmarr = one_text("#area-title");
    ASSERT_TRUE(velmarr) << failure(velmarr.error());
    EXPECT_EQ(*velmarr, "Velmarr");

    // An agent and a machine with every field empty are not saved.
    for (const auto& [area, noun, list] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"agents", "agent", ".agent-list .agent-name"}, {"machines", "machine", ".machines-area tbody tr"}}) {
        SCOPED_TRACE(area);
        ASSERT_TRUE(click("#nav-" + area));
        auto settled = settle({fmt::format("#{}-save", noun)});
        ASSERT_TRUE(settled) << failure(settled.error());
        auto before = texts(list);
        ASSERT_TRUE(before) << before.error();
        ASSERT_TRUE(click(fmt::format("#{}-save", noun)));
        auto needs = one_text(fmt::format("#{}-needs", noun));
        ASSERT_TRUE(needs) << failure(needs.error());
        EXPECT_EQ(*needs, fmt::format("{} {} needs a name.", noun == "agent" ? "An" : "A", noun));
        auto after = texts(list);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(*after, *before);
        screenshot("empty-" + noun);
    }
}

// Items 2 and 5: at 1000x720 the newest line and a run's error are in view;
// "Sent." goes with the next run; a refused key and an unreachable provider
// read in plain words with one next step.
TEST_F(FirstHourViewsWindowTest, TheChatKeepsItsNewestLineAndErrorsInViewAndSaysProblemsPlainly) {
    ASSERT_TRUE(sign_in());
    auto size = driver().set_window_size(1000, 720);
    ASSERT_TRUE(size) << size.error();
    auto viewport = page("return [window.innerWidth, window.innerHeight];");
    ASSERT_TRUE(viewport) << viewport.error();

    // A wrong key: one plain sentence, never beside a green "Saved.".
    ASSERT_TRUE(click("#nav-providers"));
    auto saved_form = save_provider_form("openai", WRONG_KEY);
    ASSERT_TRUE(saved_form) << failure(saved_form.error());
    auto outcome = one_text("#provider-check-outcome");
    ASSERT_TRUE(outcome) << failure(outcome.error());
    EXPECT_EQ(*outcome, "Not verified");
    auto plain = texts(".error-plain");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, std::vector<std::string>{std::string(WRONG_KEY_PLAIN)});
    auto saved = texts("#provider-saved");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->empty());
    auto provider_text = page("return document.querySelector('.provider-setup').innerText;");
    ASSERT_TRUE(provider_text) << provider_text.error();
    EXPECT_EQ(provider_text->get<std::string>().find("TALIX Core remains unavailable"), std::string::npos)
        << provider_text->dump();
    screenshot("provider-wrong-key");

    ASSERT_TRUE(set_up_openai_key(API_KEY));
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(send(LONG));
    auto last = wait_until("the last line of the long answer", [&]() -> Result<bool> {
        auto lines = TRY(texts(".ruvek-message-assistant .ruvek-message-content p"));
        return !lines.empty() && lines.back() == "The last line.";
    });
    ASSERT_TRUE(last) << failure(last.error());
    auto newest = wait_until("the newest line in view above the composer", [&]() -> Result<bool> {
        return in_view_above_composer(".ruvek-message-assistant .ruvek-message-content p");
    });
    ASSERT_TRUE(newest) << failure(newest.error()) << " viewport " << viewport->dump();
    // The conversation has the room the composer leaves, not a sliver.
    auto room = page("return document.querySelector('.ruvek-chat-scroll').getBoundingClientRect().height;");
    ASSERT_TRUE(room) << room.error();
    EXPECT_GE(room->get<double>(), 200.0) << "viewport " << viewport->dump();
    screenshot("chat-newest-line");

    // A provider failure: the run's problem is in view without scrolling.
    ASSERT_TRUE(send(FAILING));
    auto failed = element(".ruvek-run[data-status=\"failed\"] .ruvek-run-problem");
    ASSERT_TRUE(failed) << failure(failed.error());
    auto error_seen = wait_until("the run's error in view", [&]() -> Result<bool> {
        return in_view_above_composer(".ruvek-run[data-status=\"failed\"] .ruvek-run-problem");
    });
    ASSERT_TRUE(error_seen) << failure(error_seen.error());
    // Beside Send: what became of the message, not a green "Sent.".
    auto sent = wait_until("the sent message's line", [&]() -> Result<bool> {
        return TRY(texts("#ruvek-send-done")) == std::vector<std::string>{"Your message is kept above; its answer failed."};
    });
    ASSERT_TRUE(sent) << failure(sent.error());
    screenshot("chat-run-error");
    // Retry starts the next run: the line about the last one goes.
    ASSERT_TRUE(click(".ruvek-run[data-status=\"failed\"] .ruvek-run-retry:not([disabled])"));
    auto gone = wait_until("the sent line gone", [&]() -> Result<bool> { return TRY(texts("#ruvek-send-done")).empty(); });
    ASSERT_TRUE(gone) << failure(gone.error());

    // The provider cannot be reached: plain words, Retry, the sentence under Details.
    m_server->stop();
    ASSERT_TRUE(send("Are you there?"));
    auto unreachable = wait_until("the unreachable provider in plain words", [&]() -> Result<bool> {
        auto shown = TRY(texts(".ruvek-run[data-status=\"failed\"] .ruvek-run-problem"));
        return !shown.empty() && shown.back().starts_with(UNREACHABLE_PLAIN);
    });
    ASSERT_TRUE(unreachable) << failure(unreachable.error());
    auto original = texts(".ruvek-run[data-status=\"failed\"] .ruvek-run-details .ruvek-run-error");
    ASSERT_TRUE(original) << original.error();
    ASSERT_FALSE(original->empty());
    EXPECT_NE(original->back().find("Couldn't connect to server"), std::string::npos) << original->back();
    auto retry = texts(".ruvek-run[data-status=\"failed\"] .ruvek-run-retry");
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_FALSE(retry->empty());
    // The problem scrolls into view as it is drawn: wait for the page to show it there.
    auto in_view = wait_until("the unreachable provider's problem in view", [&]() -> Result<bool> {
        return in_view_above_composer(".ruvek-run[data-status=\"failed\"] .ruvek-run-problem");
    });
    ASSERT_TRUE(in_view) << failure(in_view.error());
    screenshot("chat-provider-unreachable");
}

// Item 6: a tool call reads as a card, with no empty Ruvek message around
// it, and the conversation's preview stays on one line of plain text.
TEST_F(FirstHourViewsWindowTest, ToolCallsReadAsCardsAndThePreviewStaysOnOneLine) {
    {
        std::error_code error;
        const auto root = std::filesystem::canonical(*m_harness->workspace_root(), error);
        ASSERT_FALSE(error) << error.message();
        std::lock_guard lock(m_mutex);
        m_greeting = root / "greeting.txt";
        std::ofstream(m_greeting) << GREETING;
    }
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(set_up_openai_key(API_KEY));
    ASSERT_TRUE(click("#nav-ruvek"));
    ASSERT_TRUE(send(TOOL));
    auto done = element(".ruvek-message-assistant[data-run-status=\"completed\"]");
    ASSERT_TRUE(done) << failure(done.error());
    auto names = texts(".ruvek-conversation .ruvek-tool-card .ruvek-tool-name");
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, std::vector<std::string>{"fs.read"});
    auto args = one_text(".ruvek-conversation .ruvek-tool-card .ruvek-tool-args");
    ASSERT_TRUE(args) << failure(args.error());
    // A long path keeps its end, where the file's name is.
    EXPECT_TRUE(args->starts_with("path: ")) << *args;
    EXPECT_TRUE(args->ends_with("greeting.txt")) << *args;
    auto result = one_text(".ruvek-conversation .ruvek-tool-card .ruvek-tool-result");
    ASSERT_TRUE(result) << failure(result.error());
    EXPECT_NE(result->find("Hello from the workspace."), std::string::npos) << *result;
    // The raw JSON waits under Details, closed.
    auto raw_open = page("return [...document.querySelectorAll('.ruvek-tool-card details')].some((d) => d.open);");
    ASSERT_TRUE(raw_open) << raw_open.error();
    EXPECT_EQ(*raw_open, false);
    // No message that says "Ruvek" with nothing after it.
    auto contents = texts(".ruvek-message-assistant .ruvek-message-content");
    ASSERT_TRUE(contents) << contents.error();
    ASSERT_FALSE(contents->empty());
    for (const auto& content : *contents) EXPECT_FALSE(content.empty());
    auto roles = texts(".ruvek-message-role");
    ASSERT_TRUE(roles) << roles.error();
    EXPECT_EQ(*roles, (std::vector<std::string>{"You", "Ruvek"}));
    screenshot("chat-tool-card");

    // The preview: plain text on one line, inside the list's column.
    auto preview = wait_until("the conversation's preview", [&]() -> Result<bool> {
        return !TRY(texts(".ruvek-preview")).empty();
    });
    ASSERT_TRUE(preview) << failure(preview.error());
    auto shape = page(
        "const p = document.querySelector('.ruvek-preview');"
        "const side = document.querySelector('.ruvek-chat-side').getBoundingClientRect();"
        "const r = p.getBoundingClientRect();"
        "const line = parseFloat(getComputedStyle(p).lineHeight) || 20;"
        "return {text: p.textContent, oneLine: r.height <= line * 1.5, inside: r.right <= side.right + 1};");
    ASSERT_TRUE(shape) << shape.error();
    const std::string text = shape->value("text", "");
    EXPECT_TRUE(shape->value("oneLine", false)) << shape->dump();
    EXPECT_TRUE(shape->value("inside", false)) << shape->dump();
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    EXPECT_EQ(text.find("**"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace first_hour_views_test
}  // namespace talix::e2e
