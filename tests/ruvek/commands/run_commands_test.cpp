// Turns, retries, approvals and the memory read through the real dispatcher:
// the run threads talk to the scripted provider on loopback HTTPS with the
// API key held in the private keyring, and report on "ruvek://run".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/unicode.h"
#include "ruvek/commands/run_fixture.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/runtime/scripted_provider.h"
#include "support/http_server.h"

namespace talix::ruvek::commands::test {
namespace run_commands_test {

TEST(RunThreadName, TakesTwelveCharactersOfTheLastDotPiece) {
    struct Case {
        std::string prefix;
        std::string run_id;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"ruvek-run-", "ruvek.run.0123456789abcdef", "ruvek-run-0123456789ab"},
        {"ruvek-retry-", "ruvek.run.0123456789abcdef", "ruvek-retry-0123456789ab"},
        {"ruvek-run-", "nodotsinthisrunid", "ruvek-run-nodotsinthis"},
        {"ruvek-approval-", "ruvek.run.abc", "ruvek-approval-abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run_id);
        EXPECT_EQ(run_thread_name(c.prefix, c.run_id), c.name);
        // What the kernel keeps fits its limit.
        EXPECT_LE(kernel_thread_name(run_thread_name(c.prefix, c.run_id)).size(), KERNEL_THREAD_NAME_MAX);
    }
}

TEST_F(RunCommands, ATurnIsStoredAndItsThreadEndsAnUnverifiedRun) {
    // The store froze no provider into the run: the gate refuses it after
    // the command has answered with the queued run.
    auto sent = call("execute_ruvek_turn", {{"input", {{"content", "hello there"}, {"requestId", "req-1"}}}});
    ASSERT_TRUE(sent.ok) << sent.error();
    EXPECT_EQ(sent.value["run"]["status"], "queued");
    EXPECT_EQ(sent.value["userMessage"]["content"], "hello there");
    const std::string run_id = sent.value["run"]["runId"].get<std::string>();
    settle(run_id);
    EXPECT_EQ(trail(run_id), (std::vector<std::string>{"run_started", "status:preparing", "run_finished:failed"}));
    EXPECT_EQ(status_of(run_id), "failed");
    EXPECT_EQ(error_code_of(run_id), "provider_snapshot_mismatch");
    EXPECT_EQ(m_provider->request_count(), 0u);

    // The same request again, now that the run left "queued": the first
    // run's outcome, no second thread, no event.
    const std::size_t events = m_app->events().size();
    auto again = call("execute_ruvek_turn", {{"input", {{"content", "hello there"}, {"requestId", "req-1"}}}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["run"]["runId"], run_id);
    EXPECT_EQ(again.value["run"]["status"], "failed");
    EXPECT_EQ(m_app->events().size(), events);
}

TEST_F(RunCommands, ARetryRunsToItsAnswerAndStreamsIt) {
    const std::string run_id = retried({answer("Hello from the scripted model.")});
    ASSERT_FALSE(run_id.empty());
    settle(run_id);
    const auto events = trail(run_id);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "run_started");
    EXPECT_EQ(events[1], "status:preparing");
    EXPECT_EQ(events.back(), "run_finished:completed");
    EXPECT_NE(std::find(events.begin(), events.end(), "token"), events.end());
    EXPECT_EQ(status_of(run_id), "completed");
    EXPECT_EQ(m_provider->request_count(), 1u);
    // The request carried the fixed memory card.
    EXPECT_NE(m_provider->requests()[0].dump().find("TALIX Node canonical store unavailable"), std::string::npos);

    auto conversation = call("read_ruvek_conversation",
                             {{"conversationId", text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" +
                                                      run_id + "'").value_or("")}});
    ASSERT_TRUE(conversation.ok) << conversation.error();
    EXPECT_NE(conversation.value.dump().find("Hello from the scripted model."), std::string::npos);
    EXPECT_FALSE(conversation.value.contains("olderMessages"));

    // A page of the newest turn: the same view, and nothing before it.
    const std::string conversation_id = conversation.value["summary"]["conversationId"].get<std::string>();
    auto page = call("read_ruvek_conversation", {{"conversationId", conversation_id}, {"turns", 1}});
    ASSERT_TRUE(page.ok) << page.error();
    EXPECT_EQ(page.value["olderMessages"], 0);
    page.value.erase("olderMessages");
    EXPECT_EQ(page.value.dump(), conversation.value.dump());
    auto none = call("read_ruvek_conversation", {{"conversationId", conversation_id}, {"turns", 0}});
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.error(), "Ruvek conversation page needs at least one turn");
}

// A retry after the chat's model was changed (the failed run's may be what
// it failed on): the retry runs with the model chosen now, frozen in its
// run and sent to the provider. Regression: a retry sent the failed run's
// model again. (A provider changed between a run's acceptance and its start
// is refused at the gate, as the first test here shows.)
TEST_F(RunCommands, ARetryRunsWithTheModelTheChatHasNow) {
    const std::string failed = failed_turn();
    m_provider_state.model = "gpt-picked-since";
    m_provider->push(answer("Answered on the model picked since."));
    auto retry = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(retry.ok) << retry.error();
    EXPECT_EQ(retry.value["run"]["model"], "gpt-picked-since");
    const std::string run_id = retry.value["run"]["runId"].get<std::string>();
    settle(run_id);
    EXPECT_EQ(status_of(run_id), "completed");
    ASSERT_EQ(m_provider->request_count(), 1u);
    EXPECT_EQ(m_provider->requests()[0].value("model", ""), "gpt-picked-since");
}

TEST_F(RunCommands, ARepeatedRetryIsDispatchedOnce) {
    const std::string failed = failed_turn();
    m_provider->push(answer("once"));
    auto first = call("retry_ruvek_run", {{"runId", failed}});
    auto second = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(first.ok) << first.error();
    ASSERT_TRUE(second.ok) << second.error();
    const std::string run_id = first.value["run"]["runId"].get<std::string>();
    EXPECT_EQ(second.value["run"]["runId"], run_id);
    settle(run_id);
    // However the two calls met the thread, one thread ran the run: one
    // start, one provider call, and nothing failed the completed run.
    const auto events = trail(run_id);
    EXPECT_EQ(std::count(events.begin(), events.end(), "run_started"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "run_error"), 0);
    EXPECT_EQ(m_provider->request_count(), 1u);
    EXPECT_EQ(status_of(run_id), "completed");
}

TEST_F(RunCommands, CancelDuringAProviderCallEndsTheRunCancelled) {
    ScriptedTurn slow = answer("never shown");
    std::string run_id;
    slow.before_answer = [&] {
        auto cancelled = m_state->with_active_store(
            [&](store::RuvekStore& store, const ActiveAccountAuthority&) { return store.cancel_run(run_id); });
        EXPECT_TRUE(cancelled) << cancelled.error();
    };
    const std::string failed = failed_turn();
    m_provider->push(std::move(slow));
    // The run id is known only from the answer; the hook reads it later.
    auto retry = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(retry.ok) << retry.error();
    run_id = retry.value["run"]["runId"].get<std::string>();
    settle(run_id);
    EXPECT_EQ(trail(run_id).back(), "run_finished:cancelled");
    EXPECT_EQ(status_of(run_id), "cancelled");
}

TEST_F(RunCommands, AnAccountChangeDuringARunEndsItAndWritesNothingForTheNewAccount) {
    ScriptedTurn turn = answer("for account 7 only");
    turn.before_answer = [&] { sign_in(8); };
    const std::string run_id = retried({turn});
    ASSERT_FALSE(run_id.empty());
    settle(run_id);
    EXPECT_EQ(error_code_of(run_id), "account_authority_changed");
    EXPECT_EQ(status_of(run_id), "failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref <> "
                    "(SELECT owner_account_ref FROM ruvek_runs WHERE run_id = '" + run_id + "')"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages WHERE role = 'assistant'"), 0);
}

TEST_F(RunCommands, TwoApprovalsOfOneCallTakeEffectOnce) {
    const std::string target = workspace_file("notes.txt").string();
    const std::string run_id = retried({calls({{"w1", "fs.write", {{"path", target}, {"content", "hi"}}}}),
                                        answer("Saved your notes.")});
    ASSERT_FALSE(run_id.empty());
    settle(run_id);
    ASSERT_EQ(status_of(run_id), "requires_action");
    const std::string approval = pending_approval(run_id);
    ASSERT_FALSE(approval.empty());

    // Both decisions are sent before either thread has run. The first one
    // takes the approval; the second is answered to its own caller.
    auto first = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", true}}}});
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["run"]["status"], "requires_action");
    auto second = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", true}}}});
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.error(), APPROVAL_NOT_PENDING);
    settle(run_id, 2);
    EXPECT_EQ(status_of(run_id), "completed");
    std::ifstream written(target);
    std::stringstream body;
    body << written.rdbuf();
    EXPECT_EQ(body.str(), "hi");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_receipts WHERE run_id = '" + run_id +
                    "' AND kind = 'approval' AND status = 'approved'"),
              1);
    const auto events = trail(run_id);
    // One when the model asked for the write, one when the approved effect ran.
    EXPECT_EQ(std::count(events.begin(), events.end(), "tool_call:fs.write"), 2);
    // Regression: the losing decision sent "run_error" on a run that then
    // completed.
    EXPECT_EQ(std::count(events.begin(), events.end(), "run_error"), 0);

    // A decision after the fact runs nothing.
    auto late = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", false}}}});
    ASSERT_FALSE(late.ok);
    EXPECT_EQ(late.error(), APPROVAL_NOT_PENDING);
}

TEST_F(RunCommands, RejectingEndsTheRunOnTheCommandThread) {
    const std::string target = workspace_file("kept.txt").string();
    const std::string run_id = retried({calls({{"w1", "fs.write", {{"path", target}, {"content", "no"}}}})});
    ASSERT_FALSE(run_id.empty());
    settle(run_id);
    const std::string approval = pending_approval(run_id);
    ASSERT_FALSE(approval.empty());
    auto rejected = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", false}}}});
    ASSERT_TRUE(rejected.ok) << rejected.error();
    EXPECT_EQ(rejected.value["run"]["status"], "failed");
    EXPECT_EQ(rejected.value["run"]["errorCode"], "tool_approval_rejected");
    EXPECT_EQ(trail(run_id).back(), "run_finished:failed");
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Regression: a failure before the approved effect left the approval
// claimed ("executing") for good: approve and reject then said "no longer
// pending" and cancel changed nothing. The claim is given back and the run
// fails "approval_worker_failed"; the approval expires with its run, never
// carried out.
TEST_F(RunCommands, AFailureBeforeTheEffectFailsTheRunAndFreesItsApproval) {
    // The file changes after the call was staged: the fresh preview differs
    // and nothing is written.
    const std::string target = workspace_file("changed.txt").string();
    {
        std::ofstream(target) << "before";
    }
    const std::string run_id = retried({calls({{"w1", "fs.write", {{"path", target}, {"content", "after"}}}})});
    ASSERT_FALSE(run_id.empty());
    settle(run_id);
    const std::string approval = pending_approval(run_id);
    ASSERT_FALSE(approval.empty());
    {
        std::ofstream(target) << "edited meanwhile";
    }
    auto approved = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", true}}}});
    ASSERT_TRUE(approved.ok) << approved.error();
    EXPECT_EQ(approved.value["run"]["status"], "requires_action");
    settle(run_id, 2);
    EXPECT_EQ(trail(run_id).back(), "run_error");
    EXPECT_EQ(last_error(run_id), "The staged tool preview changed before approval; review a fresh preview instead");
    EXPECT_EQ(status_of(run_id), "failed");
    EXPECT_EQ(error_code_of(run_id), "approval_worker_failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_approvals WHERE approval_id = '" + approval +
                    "' AND status = 'expired'"),
              1);
    std::ifstream kept(target);
    std::stringstream body;
    body << kept.rdbuf();
    EXPECT_EQ(body.str(), "edited meanwhile");
    for (const bool approve : {true, false}) {
        SCOPED_TRACE(approve);
        auto late = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", approve}}}});
        ASSERT_FALSE(late.ok);
        EXPECT_EQ(late.error(), APPROVAL_NOT_PENDING);
    }
}

// Regression: a cancel (or a rejection) while an approved tool ran was
// ignored and the run went on to complete. The effect finishes and is
// recorded, and the run then ends cancelled without another provider call.
TEST_F(RunCommands, ACancelOrRejectionWhileTheApprovedToolRunsEndsTheRunAfterIt) {
    for (const char* stop : {"cancel_ruvek_run", "reject"}) {
        SCOPED_TRACE(stop);
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        auto slow = talix::test::HttpServer::start_http([&](talix::test::HttpExchange& exchange) {
            started = true;
            while (!release && exchange.pause(std::chrono::milliseconds(10))) {
            }
            exchange.respond({200, {{"Content-Type", "text/plain"}}, "fetched"});
        });
        ASSERT_TRUE(slow) << slow.error();
        const std::string run_id = retried({calls({{"f1", "http.fetch", {{"url", (*slow)->url("/slow")}}}}),
                                            answer("Never asked for.")});
        ASSERT_FALSE(run_id.empty());
        settle(run_id);
        ASSERT_EQ(status_of(run_id), "requires_action");
        const std::size_t requests = m_provider->request_count();
        const std::string approval = pending_approval(run_id);
        ASSERT_FALSE(approval.empty());
        auto approved = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", true}}}});
        ASSERT_TRUE(approved.ok) << approved.error();
        for (int i = 0; i < 6000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(started);

        auto stopped = std::string(stop) == "reject"
                           ? call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", approval}, {"approve", false}}}})
                           : call("cancel_ruvek_run", {{"runId", run_id}});
        ASSERT_TRUE(stopped.ok) << stopped.error();
        EXPECT_EQ(status_of(run_id), "cancelling");
        release = true;
        settle(run_id, 2);
        EXPECT_EQ(trail(run_id).back(), "run_finished:cancelled");
        EXPECT_EQ(status_of(run_id), "cancelled");
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_calls WHERE run_id = '" + run_id +
                        "' AND status = 'completed'"),
                  1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_tool_approvals WHERE approval_id = '" + approval +
                        "' AND status = 'approved'"),
                  1);
        EXPECT_EQ(m_provider->request_count(), requests);
        m_provider->clear();
    }
}

TEST_F(RunCommands, WorkerFailuresGiveTheirEventsAndStoredStatus) {
    struct Case {
        std::string name;
        std::function<void()> before;  // after the failed turn, before the retry
        std::vector<std::string> trail;
        std::string status;
        std::string code;
        std::string message;  // the run_error text, when one is sent
    };
    const std::string long_text(300, 'x');
    const std::vector<Case> cases = {
        {"provider no longer verified",
         [&] { m_provider_state.status = "needs_setup"; },
         {"run_started", "status:preparing", "run_finished:failed"},
         "failed",
         "provider_not_verified",
         ""},
        {"credential gone from the keyring",
         [&] {
             ASSERT_TRUE(keyring::OsCredentialStore().delete_credential("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF));
         },
         {"run_started", "status:preparing", "run_finished:failed"},
         "failed",
         "provider_credential_unavailable",
         ""},
        {"provider state unreadable, error with a bearer token and 300 characters",
         [&] { m_provider_state_error = "Authorization: Bearer sk-live-secret-value " + long_text; },
         {"run_started", "status:preparing", "run_error"},
         "failed",
         "background_worker_failed",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_provider_state = {true, "openai", "api_key", "verified", true, "gpt-test", std::string(CREDENTIAL_REF)};
        m_provider_state_error.clear();
        ASSERT_TRUE(m_state->credentials()->store("TALIX_OS_PROVIDER_SECRET", CREDENTIAL_REF, "sk-scripted-test-key"));
        const std::string failed = failed_turn("case " + c.name);
        c.before();
        auto retry = call("retry_ruvek_run", {{"runId", failed}});
        ASSERT_TRUE(retry.ok) << retry.error();
        const std::string run_id = retry.value["run"]["runId"].get<std::string>();
        settle(run_id);
        EXPECT_EQ(trail(run_id), c.trail);
        EXPECT_EQ(status_of(run_id), c.status);
        EXPECT_EQ(error_code_of(run_id), c.code);
        if (!m_provider_state_error.empty()) {
            const std::string message = last_error(run_id);
            EXPECT_EQ(message.find("sk-live-secret-value"), std::string::npos) << message;
            EXPECT_NE(message.find("[redacted]"), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with("…")) << message;
            EXPECT_EQ(unicode::scalar_count(message), 241u) << message;
        }
    }
    EXPECT_EQ(m_provider->request_count(), 0u);
}

TEST_F(RunCommands, MemoryReadRefusesBadInputAndFailsClosed) {
    struct Case {
        json::Value input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"query", "*"}}, "memory.read wildcard or empty-term queries are not allowed"},
        {{{"query", "   "}}, "memory.read requires a non-empty query"},
        {{{"query", "coffee"}, {"maxResults", 3}},
         "Canonical TALIX Node memory denied or failed: "},  // the memory side's refusal follows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto read = call("read_ruvek_memory", {{"input", c.input}});
        ASSERT_FALSE(read.ok);
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
    for (const json::Value& bad : {json::Value{{"query", "coffee"}, {"maxResults", -1}},
                                  json::Value{{"query", "coffee"}, {"maxResults", 2.5}},
                                  json::Value{{"maxResults", 2}}}) {
        SCOPED_TRACE(bad.dump());
        auto read = call("read_ruvek_memory", {{"input", bad}});
        ASSERT_FALSE(read.ok);
        EXPECT_TRUE(read.error().starts_with("invalid args `input` for command `read_ruvek_memory`")) << read.error();
    }
}

TEST_F(RunCommands, ApprovalDecisionsNeedAnApprovalId) {
    for (const bool approve : {true, false}) {
        SCOPED_TRACE(approve);
        const std::string before = footprint();
        auto answered = call("resolve_ruvek_tool_approval", {{"input", {{"approvalId", "  "}, {"approve", approve}}}});
        ASSERT_FALSE(answered.ok);
        EXPECT_EQ(answered.error(), CHOOSE_APPROVAL);
        EXPECT_EQ(footprint(), before);
    }
}

}  // namespace run_commands_test
}  // namespace talix::ruvek::commands::test
