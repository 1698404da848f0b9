// The program killed while a run thread carries a turn, then started again:
// the run the dead process left "running" is failed "runtime_interrupted"
// with its receipt, as the interface reads it through the commands. The
// program is a child process (the crash helper) sending the command through
// the real dispatcher; its run thread talks to the scripted provider on
// loopback HTTPS and is ended at a named failpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ruvek/commands/command_fixture.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/interrupted_runs.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::ruvek::commands::test {
namespace turn_crash_test {

using runtime::testing_support::answer;
using runtime::testing_support::ScriptedProvider;
using runtime::testing_support::ScriptedTurn;

constexpr const char* CREDENTIAL_REF = "account:7:provider:openai:secret-1";

class RuvekTurnCrash : public RuvekCommands {
protected:
    void SetUp() override {
        RuvekCommands::SetUp();
        if (HasFatalFailure()) return;
        auto provider = ScriptedProvider::start();
        ASSERT_TRUE(provider) << provider.error();
        m_provider = std::move(*provider);
        ASSERT_TRUE(m_state->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-scripted-test-key"));
    }

    std::string run_status(const std::string& run_id) {
        return text("SELECT status FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("-");
    }

    // A turn of this process whose run ends at once (the store froze no
    // verified provider into it), then given the account's verified
    // provider as if it had been accepted under it, ready to be carried
    // again.
    std::string failed_turn(const std::string& request_id) {
        auto sent = call("execute_ruvek_turn", {{"input", {{"content", "hello"}, {"requestId", request_id}}}});
        EXPECT_TRUE(sent.ok) << sent.error();
        if (!sent.ok) return {};
        const std::string run_id = sent.value["run"]["runId"].get<std::string>();
        for (int i = 0; i < 6000 && run_status(run_id) != "failed"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(run_status(run_id), "failed");
        exec("UPDATE ruvek_runs SET provider = 'openai', provider_method = 'api_key', credential_ref = '" +
             std::string(CREDENTIAL_REF) + "' WHERE run_id = '" + run_id + "'");
        return run_id;
    }

    // A new start of the program: the command state built as start-up
    // builds it, with a new dispatcher over it.
    void restart() {
        auto state = integration::RuvekCommandState::production(m_root, nullptr);
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        m_states = std::make_shared<dispatcher::StateRegistry>();
        m_states->manage(m_state);
        m_dispatcher.reset();
        auto created = dispatcher::Dispatcher::create({command_table()}, m_states, m_executor);
        ASSERT_TRUE(created) << created.error();
        m_dispatcher.emplace(std::move(*created));
    }

    std::unique_ptr<ScriptedProvider> m_provider;
};

// Regression: a run killed while still queued stayed queued for good, since
// no thread of a later process would ever take it. The retry is queued and
// committed, then the process dies before its thread claims the run.
TEST_F(RuvekTurnCrash, ARunKilledWhileQueuedIsInterruptedAfterARestart) {
    const auto endpoints = m_provider->endpoints();
    const std::string failed = failed_turn("req-crash-queued");
    ASSERT_FALSE(failed.empty());
    m_provider->push(answer("Never shown."));
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_TURN_CRASH_HELPER), m_root.string(), "retry_ruvek_run", failed,
         endpoints.openai,
         endpoints.extra_ca_file.string()},
        "ruvek_runtime.queued_run_loaded", failpoint::Action::exit, s_keyring->child_environment());
    ASSERT_TRUE(stopped) << stopped.error();
    ASSERT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE status = 'queued'"), 1);
    const std::string killed = text("SELECT run_id FROM ruvek_runs WHERE status = 'queued'").value_or("");

    restart();
    auto snapshot = call("read_ruvek_runtime_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(run_status(killed), "failed");
    EXPECT_EQ(text("SELECT error_code FROM ruvek_runs WHERE run_id = '" + killed + "'").value_or("-"),
              std::string(store::INTERRUPTED_ERROR_CODE));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE status IN ('queued', 'running')"), 0);
    EXPECT_EQ(m_provider->request_count(), 0u);
}

// Regression: the process dying while an approved tool ran left the
// approval "executing" and the run waiting for good. The process is killed
// after the approved fetch reached the server, before its result was
// recorded: after a restart the approval has failed with a sentence saying
// the effect may have happened, the run has ended, and nothing fetches again.
TEST_F(RuvekTurnCrash, AnApprovedFetchCutShortIsNeverRunAgain) {
    std::atomic<int> fetched{0};
    auto target = talix::test::HttpServer::start_http([&](talix::test::HttpExchange& exchange) {
        ++fetched;
        exchange.respond({200, {{"Content-Type", "text/plain"}}, "the page"});
    });
    ASSERT_TRUE(target) << target.error();
    const auto endpoints = m_provider->endpoints();
    const std::string failed = failed_turn("req-crash-fetch");
    ASSERT_FALSE(failed.empty());
    m_provider->push(runtime::testing_support::calls({{"f1", "http.fetch", {{"url", (*target)->url("/effect")}}}}));
    // The program stages the fetch and waits for the user.
    auto staged = talix::test::run_checked({talix::test::in_build_tree(TALIX_RUVEK_TURN_CRASH_HELPER), m_root.string(),
                                            "retry_ruvek_run", failed,
                                            endpoints.openai, endpoints.extra_ca_file.string()},
                                           std::chrono::seconds(120),
                                           talix::test::environment_with(s_keyring->child_environment()));
    ASSERT_TRUE(staged) << staged.error();
    const std::string approval =
        text("SELECT approval_id FROM ruvek_tool_approvals WHERE status = 'pending'").value_or("");
    ASSERT_FALSE(approval.empty());
    const std::string run_id =
        text("SELECT run_id FROM ruvek_tool_approvals WHERE approval_id = '" + approval + "'").value_or("");

    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_TURN_CRASH_HELPER), m_root.string(), "resolve_ruvek_tool_approval",
         approval, endpoints.openai,
         endpoints.extra_ca_file.string()},
        "ruvek_store.approval_commit_written", failpoint::Action::exit, s_keyring->child_environment());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(fetched.load(), 1);
    EXPECT_EQ(text("SELECT status FROM ruvek_tool_approvals WHERE approval_id = '" + approval + "'").value_or("-"),
              "executing");
    EXPECT_EQ(run_status(run_id), "requires_action");

    restart();
    const std::string conversation =
        text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    auto read = call("read_ruvek_conversation", {{"conversationId", conversation}});
    ASSERT_TRUE(read.ok) << read.error();
    bool found = false;
    for (const auto& run : read.value["runs"]) {
        if (run["runId"] != run_id) continue;
        found = true;
        EXPECT_EQ(run["status"], "failed");
        EXPECT_EQ(run["errorCode"], std::string(store::INTERRUPTED_ERROR_CODE));
        EXPECT_EQ(run["errorMessage"], std::string(store::INTERRUPTED_EFFECT_MESSAGE));
    }
    EXPECT_TRUE(found) << read.value.dump();
    int effect_receipts = 0;
    for (const auto& receipt : read.value["receipts"])
        effect_receipts += receipt["summary"] == std::string(store::INTERRUPTED_EFFECT_MESSAGE);
    EXPECT_EQ(effect_receipts, 1) << read.value["receipts"].dump();
    EXPECT_EQ(text("SELECT status FROM ruvek_tool_approvals WHERE approval_id = '" + approval + "'").value_or("-"),
              "failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_run_iterations WHERE run_id = '" + run_id + "' AND status = 'running'"),
              0);

    auto again = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", true}}}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error(), APPROVAL_NOT_PENDING);
    EXPECT_EQ(fetched.load(), 1);
}

TEST_F(RuvekTurnCrash, ATurnKilledInItsRunThreadIsInterruptedAfterARestart) {
    const auto endpoints = m_provider->endpoints();
    ScriptedTurn refused;
    refused.error_status = 500;
    refused.error_body = R"({"error":{"message":"overloaded"}})";
    const struct {
        const char* point;
        ScriptedTurn turn;
    } cases[] = {
        // The provider answered; nothing of the answer is stored yet.
        {"ruvek_runtime.provider_replied", answer("Never shown.")},
        // The provider refused; the run's failed ending is written but not
        // committed.
        {"ruvek_store.run_end_written", refused},
    };
    int serial = 0;
    for (const auto& row : cases) {
        const char* point = row.point;
        SCOPED_TRACE(point);
        const std::string failed = failed_turn("req-crash-" + std::to_string(++serial));
        ASSERT_FALSE(failed.empty());
        const std::string conversation =
            text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + failed + "'").value_or("");
        m_provider->push(row.turn);

        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_RUVEK_TURN_CRASH_HELPER), m_root.string(), "retry_ruvek_run", failed,
             endpoints.openai, endpoints.extra_ca_file.string()},
            point, failpoint::Action::exit, s_keyring->child_environment());
        ASSERT_TRUE(stopped) << stopped.error();
        // What the dead process left: one run still marked running.
        ASSERT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE status = 'running'"), 1);
        const std::string killed = text("SELECT run_id FROM ruvek_runs WHERE status = 'running'").value_or("");

        restart();
        auto read = call("read_ruvek_conversation", {{"conversationId", conversation}});
        ASSERT_TRUE(read.ok) << read.error();
        bool found = false;
        for (const auto& run : read.value["runs"]) {
            if (run["runId"] != killed) continue;
            found = true;
            EXPECT_EQ(run["status"], "failed");
            EXPECT_EQ(run["errorCode"], std::string(store::INTERRUPTED_ERROR_CODE));
            EXPECT_EQ(run["errorMessage"], std::string(store::INTERRUPTED_ERROR_MESSAGE));
        }
        EXPECT_TRUE(found) << read.value.dump();
        int interruption_receipts = 0;
        for (const auto& receipt : read.value["receipts"])
            interruption_receipts += receipt["runId"] == killed &&
                                     receipt["summary"] == std::string(store::INTERRUPTED_RECEIPT_SUMMARY);
        EXPECT_EQ(interruption_receipts, 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs WHERE status = 'running'"), 0);

        // A second start finds nothing left to recover.
        restart();
        auto again = call("read_ruvek_conversation", {{"conversationId", conversation}});
        ASSERT_TRUE(again.ok) << again.error();
        EXPECT_EQ(again.value["receipts"].size(), read.value["receipts"].size());
    }
}

}  // namespace turn_crash_test
}  // namespace talix::ruvek::commands::test
