// Answers that come long after their calls, in the real window. The account
// service stand-in holds each session probe of the connection check for
// longer than WebKit keeps the script context a call arrived in, so the
// checks are answered after WebKit has let that context go: a dozen at once,
// half of them to a page that was reloaded in the meantime. The program once
// died of such a late answer; here the page that waits gets every answer,
// and the window goes on working.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "e2e/standin_window_test.h"
#include "support/account_service_standin.h"

namespace talix::e2e {
namespace late_answers_window_test {

using namespace std::chrono_literals;
using Route = talix::test::AccountServiceStandin::Route;
using Fault = talix::test::AccountServiceStandin::Fault;

// Longer than WebKit's idle time for its script context (ten seconds), and
// shorter than the probe's own deadline (fifteen), so a held check still
// answers from the service.
constexpr auto PROBE_HOLD = 12s;
constexpr int CALLS = 6;

class LateAnswersWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.account_service = true}));
        auto signed_in = sign_in_through_the_form("ada@example.com", "correct horse battery");
        ASSERT_TRUE(signed_in) << failure(signed_in.error());
    }

    // Starts `count` connection checks from the page without waiting for
    // them, each held by the service; their outcomes gather in
    // window.__late[group]. Returns once every probe has reached the service.
    Result<void> start_held_checks(std::string_view group, int count) {
        const std::size_t before = m_accounts->requests(Route::probe);
        for (int i = 0; i < count; ++i) m_accounts->fail_next(Route::probe, Fault::delay_by(PROBE_HOLD));
        TRY(driver().execute(R"js(
            const [group, count] = arguments;
            window.__late = window.__late || {};
            const outcomes = (window.__late[group] = []);
            for (let i = 0; i < count; ++i) {
                window.talix.invoke("check_account_connection", {}).then(
                    (ok) => outcomes.push({ ok }), (error) => outcomes.push({ error: String(error) }));
            }
            return true;
        )js",
                             json::array({std::string(group), count})));
        return wait_until(fmt::format("{} probes of \"{}\" at the service", count, group), [&]() -> Result<bool> {
            return m_accounts->requests(Route::probe) >= before + static_cast<std::size_t>(count);
        });
    }

    // The outcomes of `group`, once all `count` have come.
    Result<json> outcomes(std::string_view group, int count) {
        json seen;
        TRY(wait_until(fmt::format("the answers of \"{}\"", group), [&]() -> Result<bool> {
            seen = TRY(driver().execute("return (window.__late || {})[arguments[0]] || null;",
                                        json::array({std::string(group)})));
            return seen.is_array() && seen.size() == static_cast<std::size_t>(count);
        }));
        return seen;
    }

    // A check's answer: the service answered the held probe, or, on a
    // machine slow enough to pass the probe's deadline, reported itself
    // unavailable; either is an answer, never a refusal.
    static void expect_check_answered(const json& outcome) {
        ASSERT_TRUE(outcome.contains("ok")) << outcome.dump();
        const std::string status = outcome["ok"].value("status", "");
        EXPECT_TRUE(status == "connected" || status == "unavailable") << outcome.dump();
        EXPECT_TRUE(outcome["ok"].contains("checkedAt")) << outcome.dump();
    }
};

TEST_F(LateAnswersWindowTest, LateAnswersReachTheirPageAfterAReloadAndTheWindowGoesOn) {
    // Checks whose page is reloaded while they wait: their answers come to
    // a page that is gone.
    auto first = start_held_checks("before reload", CALLS);
    ASSERT_TRUE(first) << failure(first.error());
    auto reloaded = driver().execute("location.reload(); return true;", json::array());
    ASSERT_TRUE(reloaded) << failure(reloaded.error());
    auto ready = wait_until("the reloaded interface", [&]() -> Result<bool> {
        auto state = TRY(driver().execute(
            "return {ready: document.readyState, bridge: typeof window.talix, late: typeof window.__late};",
            json::array()));
        return state.value("ready", "") == "complete" && state.value("bridge", "") == "object" &&
               state.value("late", "") == "undefined";
    });
    ASSERT_TRUE(ready) << failure(ready.error());

    // Checks made by the reloaded page, answered after the first ones came
    // back to nobody.
    auto second = start_held_checks("after reload", CALLS);
    ASSERT_TRUE(second) << failure(second.error());
    auto answered = outcomes("after reload", CALLS);
    ASSERT_TRUE(answered) << failure(answered.error());
    for (const json& outcome : *answered) {
        SCOPED_TRACE(outcome.dump());
        expect_check_answered(outcome);
    }

    // The window goes on: an ordinary call, a check the service answers at
    // once, and a view of the interface.
    auto hint = invoke("read_account_sign_in_hint", json::object());
    ASSERT_TRUE(hint) << failure(hint.error());
    EXPECT_EQ(*hint, "ada@example.com");
    auto now = invoke("check_account_connection", json::object());
    ASSERT_TRUE(now) << failure(now.error());
    EXPECT_EQ(now->value("status", ""), "connected") << now->dump();
    ASSERT_TRUE(click("#nav-machines"));
    ASSERT_TRUE(element(".network-scan"));

    // The program is told to end while checks still wait; the session's end
    // (TearDown) waits until it has gone.
    auto pending = start_held_checks("at exit", CALLS);
    ASSERT_TRUE(pending) << failure(pending.error());
}

}  // namespace late_answers_window_test
}  // namespace talix::e2e
