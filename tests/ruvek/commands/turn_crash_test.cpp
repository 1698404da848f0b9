// The program killed while a run thread carries a turn, then started again:
// the run the dead process left "running" is failed "runtime_interrupted"
// with its receipt, as the interface reads it through the commands. The
// program is a child process (the crash helper) sending the command through
// the real dispatcher; its run thread talks to the scripted provider on
// loopback HTTPS and is ended at a named failpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ruvek/commands/command_fixture.h"
#include "ruvek/runtime/scripted_provider.h"
#include "ruvek/store/interrupted_runs.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::commands::test {
namespace {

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

}  // namespace
}  // namespace talix::ruvek::commands::test
