// Scheduled prompts end to end in the real window, for an account signed in
// the way sign-in leaves it, with the OpenAI API stand-in proven as its
// provider: a "FREQ=MINUTELY" schedule to a Ruvek conversation is made in the
// Scheduler area's form, "Run now" queues its run, the worker's next ticks
// carry it out so the run shows completed and the reply is the
// conversation's assistant message, and Delete takes the schedule away.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "support/build_tree.h"

namespace talix::e2e {
namespace scheduler_window_test {

using json = nlohmann::json;

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view API_KEY = "sk-e2e-scheduler-key";
constexpr std::string_view REPLY = "Three meetings and a walk.";
// WebDriver's Control key held for the next key, then released: select all.
constexpr std::string_view SELECT_ALL = "\xEE\x80\x89" "a" "\xEE\x80\x80";

class SchedulerWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            open_with_standins({.serve = [](talix::test::HttpExchange& exchange) { serve(exchange); }}));
    }

    static void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {"gpt-5.4-mini", "gpt-4.1-mini"}, body)) return;
        openai_standin::stream_answer(exchange, REPLY);
    }

    talix::test::ScopedEnv m_env;
};

TEST_F(SchedulerWindowTest, AMinutelyScheduleRunsNowIntoItsConversationAndIsDeleted) {
    auto signed_in = sign_in_test_account(*m_harness, m_env);
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto closed = m_harness->close_session(BINARY, WAIT);
    ASSERT_TRUE(closed) << closed.error();
    auto bound = open_window();
    ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();
    auto set_up = set_up_openai_key(API_KEY);
    ASSERT_TRUE(set_up) << set_up.error() << "\nlog: " << m_harness->log_tail();
    auto conversation = invoke("create_ruvek_conversation", {{"input", {{"title", "Daily notes"}}}});
    ASSERT_TRUE(conversation) << conversation.error();
    const std::string conversation_id = (*conversation)["conversationId"];

    ASSERT_TRUE(click("#nav-scheduler"));
    auto shown = settle({"#scheduler-worker", "#schedule-conversation option[value=\"" + conversation_id + "\"]"});
    ASSERT_TRUE(shown) << shown.error() << "\npage: " << shown_on_page();
    ASSERT_TRUE(type("#schedule-title", "Morning summary"));
    ASSERT_TRUE(click("#schedule-conversation option[value=\"" + conversation_id + "\"]"));
    ASSERT_TRUE(type("#schedule-prompt", "Summarize my day"));
    ASSERT_TRUE(click("#schedule-repeat option[value=\"custom\"]"));
    // The selection and the new rule go as two sends: within one, this
    // driver still holds Ctrl for the text after it, and Ctrl+= zooms the
    // window instead of typing "=".
    ASSERT_TRUE(type("#schedule-rule", SELECT_ALL));
    ASSERT_TRUE(type("#schedule-rule", "FREQ=MINUTELY"));
    ASSERT_TRUE(click(".schedule-editor button[type=\"submit\"]:not([disabled])"));
    const std::string row = "tr[data-schedule^=\"schedule.talix.\"]";
    auto listed = element(row);
    ASSERT_TRUE(listed) << listed.error() << "\npage: " << shown_on_page();
    auto state = one_text(row + " .schedule-state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, "Active");

    ASSERT_TRUE(click(row + " button[data-action=\"run-now\"]"));
    // A minutely schedule is also due at the next minute's start, which a
    // slow machine passes before the manual run ends: that run is the
    // schedule's own and right. (Waiting for one run in all, such a test
    // never saw it.) The wait ends when the manual run has completed, no
    // run is in progress and the conversation holds a reply for each
    // completed run, read between two equal lists of the runs.
    std::vector<std::string> assistant;
    std::vector<std::string> statuses;
    auto completed = wait_until("the completed manual run", [&]() -> Result<bool> {
        const auto triggers = TRY(attributes(".schedule-runs tbody tr td:nth-child(2)", "data-state"));
        statuses = TRY(attributes(".schedule-runs .run-status", "data-state"));
        if (triggers.size() != statuses.size() || std::count(triggers.begin(), triggers.end(), "manual") != 1)
            return false;
        const auto manual = std::find(triggers.begin(), triggers.end(), "manual") - triggers.begin();
        if (statuses[static_cast<std::size_t>(manual)] != "completed") return false;
        for (const auto& status : statuses)
            if (status == "queued" || status == "running" || status == "cancelling") return false;
        const auto stored = TRY(invoke("read_ruvek_conversation", {{"conversationId", conversation_id}}));
        assistant.clear();
        for (const auto& message : stored["messages"])
            if (message["role"] == "assistant") assistant.push_back(message["content"]);
        const auto again = TRY(attributes(".schedule-runs .run-status", "data-state"));
        return again == statuses && assistant.size() == statuses.size();
    });
    ASSERT_TRUE(completed) << completed.error() << "\npage: " << shown_on_page() << "\nlog: " << m_harness->log_tail();
    screenshot("scheduler-run-completed");
    EXPECT_EQ(statuses, std::vector<std::string>(statuses.size(), "completed"));
    EXPECT_EQ(assistant, std::vector<std::string>(statuses.size(), std::string(REPLY)));
    auto words = texts(".schedule-runs .run-status");
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, std::vector<std::string>(statuses.size(), "Completed"));

    ASSERT_TRUE(click(row + " button[data-action=\"delete\"]:not([disabled])"));
    auto gone = wait_until("the schedule gone", [&]() -> Result<bool> { return TRY(texts(row)).empty(); });
    ASSERT_TRUE(gone) << gone.error() << "\npage: " << shown_on_page();
}

}  // namespace scheduler_window_test
}  // namespace talix::e2e
