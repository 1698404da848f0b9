#include "velmarr/fences.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/submission.h"
#include "velmarr/turn.h"

namespace talix::velmarr {
namespace fences_test {

using namespace std::chrono_literals;

constexpr const char* PHONE_ID = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

class FencesTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
    }

    // An idle Claude session of acct-1 with the given queued request ids.
    std::shared_ptr<VelmarrRuntime> start_session(const std::vector<std::string>& queued) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        for (const auto& id : queued) record.pending_turns.push_back(turn(id));
        record.session.queued_count = queued.size();
        store.sessions = {{"s-1", record}};
        write_store(store);
        return start();
    }

    pid_t wait_for_slow_agent() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!read_file(m_standin / "grandchild").value_or("").ends_with("\n") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return std::stoi(read_file(m_standin / "grandchild").value_or("-1"));
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(FencesTest, FencedRequestIsRefusedBeforeAnythingIsStored) {
    auto runtime = start_session({});
    ASSERT_TRUE(runtime);
    const ContinuityRunIdentity fenced{"acct-1", "s-1", PHONE_ID};
    ASSERT_TRUE(register_continuity_cancellation_fence(*runtime, fenced));
    ASSERT_TRUE(register_continuity_cancellation_fence(*runtime, fenced));  // once is enough
    EXPECT_EQ(continuity_cancellation_is_fenced(*runtime, fenced).value(), true);
    // Each of the three parts names another run.
    for (const ContinuityRunIdentity other : {ContinuityRunIdentity{"acct-2", "s-1", PHONE_ID},
                                              ContinuityRunIdentity{"acct-1", "s-2", PHONE_ID},
                                              ContinuityRunIdentity{"acct-1", "s-1", "other"}}) {
        EXPECT_EQ(continuity_cancellation_is_fenced(*runtime, other).value(), false);
    }

    const auto before = snapshot(*runtime);
    auto refused = submit_turn(*runtime, "acct-1", "s-1", "hello", {}, "queue", std::string(" ") + PHONE_ID + "\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Velmarr continuity request was cancelled before provider launch");
    EXPECT_EQ(snapshot(*runtime), before);
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());

    // One release lifts it.
    release_continuity_cancellation_fence(*runtime, fenced);
    EXPECT_EQ(continuity_cancellation_is_fenced(*runtime, fenced).value(), false);
    write_file(m_standin / "mode", "reply");
    auto accepted = submit_turn(*runtime, "acct-1", "s-1", "hello", {}, "queue", PHONE_ID);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->status, "started");
}

TEST_F(FencesTest, ExactCancelStopsTheWholeRunCarryingTheRequestAndTheFenceStays) {
    write_file(m_standin / "mode", "slow");
    auto runtime = start_session({"q-0", PHONE_ID, "q-2"});
    ASSERT_TRUE(runtime);
    // q-2 waits behind the batch: no work order splits q-0 and the phone
    // request, so they run together; make q-2 a work order to keep it out.
    (void)runtime->state().with_locked(
        [](VelmarrStore& s) { s.sessions.at("s-1").pending_turns[2].work_order_id = "q-2"; });
    auto started = start_queued_batch(*runtime, "acct-1", "s-1");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (std::vector<std::string>{"q-0", PHONE_ID}));
    const pid_t grandchild = wait_for_slow_agent();

    const ContinuityRunIdentity phone{"acct-1", "s-1", PHONE_ID};
    {
        SCOPED_TRACE("no fence");
        auto refused = cancel_registered_continuity_run_exact(*runtime, phone);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), NOT_FENCED);
        EXPECT_EQ(snapshot(*runtime).session.status, "working");
    }
    {
        SCOPED_TRACE("a fenced request the run does not carry");
        const ContinuityRunIdentity queued{"acct-1", "s-1", "q-2"};
        ASSERT_TRUE(register_continuity_cancellation_fence(*runtime, queued));
        auto untouched = cancel_registered_continuity_run_exact(*runtime, queued);
        ASSERT_TRUE(untouched) << untouched.error();
        EXPECT_TRUE(*untouched);
        const auto record = snapshot(*runtime);
        EXPECT_EQ(record.session.status, "working");
        EXPECT_FALSE(test::process_gone(grandchild));
        // Its waiting copy leaves the queue, so it cannot start later.
        EXPECT_TRUE(record.pending_turns.empty());
        EXPECT_EQ(record.session.queued_count, 0u);
        EXPECT_TRUE(stored().sessions.at("s-1").pending_turns.empty());
    }
    ASSERT_TRUE(register_continuity_cancellation_fence(*runtime, phone));
    auto stopped = cancel_registered_continuity_run_exact(*runtime, phone);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(*stopped);
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
    const auto record = snapshot(*runtime);
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Stopped after trusted-device revocation");
    ASSERT_FALSE(record.events.empty());
    EXPECT_EQ(record.events.back()["kind"], "turn_done");
    EXPECT_EQ(record.events.back()["outcome"], "interrupted");
    EXPECT_EQ(record.events.back()["summary"], "Stopped after trusted-device revocation");
    EXPECT_EQ(record.events.back()["resting"], false);
    EXPECT_EQ(stored().sessions.at("s-1").session.status, "idle");

    // The stopped batch goes back to the queue without the fenced request,
    // in memory and on disk, once the run's worker has given it back.
    auto queued_ids = [](const SessionRecord& r) {
        std::vector<std::string> ids;
        for (const auto& t : r.pending_turns) ids.push_back(t.request_id);
        return ids;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queued_ids(snapshot(*runtime)).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(queued_ids(snapshot(*runtime)), std::vector<std::string>{"q-0"});
    EXPECT_TRUE(snapshot(*runtime).inflight_queued_batch.empty());
    EXPECT_EQ(queued_ids(stored().sessions.at("s-1")), std::vector<std::string>{"q-0"});

    // The fence outlives the cancel: the request cannot come back, and the
    // next batch runs without it.
    EXPECT_EQ(continuity_cancellation_is_fenced(*runtime, phone).value(), true);
    write_file(m_standin / "mode", "reply");
    auto next = start_queued_batch(*runtime, "acct-1", "s-1");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, std::vector<std::string>{"q-0"});
    auto again = submit_turn(*runtime, "acct-1", "s-1", "hello", {}, "queue", PHONE_ID);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Velmarr continuity request was cancelled before provider launch");
    // A second cancel finds no run.
    EXPECT_EQ(cancel_registered_continuity_run_exact(*runtime, phone).value(), true);

    // The next batch ends before the test does: its worker would otherwise
    // still be starting the stand-in while the next test changes the
    // environment.
    const auto settle = std::chrono::steady_clock::now() + 30s;
    while (!(snapshot(*runtime).session.status != "working" && runtime->active_run_sessions().value().empty()) &&
           std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(snapshot(*runtime).session.status, "idle");
    EXPECT_TRUE(runtime->active_run_sessions().value().empty());
}

TEST_F(FencesTest, TerminalResultsComeFromTheStoredEvents) {
    auto event = [](std::string kind, std::vector<std::pair<std::string, json::Value>> fields = {}) {
        json::Value e = json::Value::object();
        e["kind"] = kind;
        for (auto& [key, value] : fields) e[key] = value;
        return e;
    };
    auto asked = [&](std::string id) { return event("user_message", {{"requestId", id}, {"text", "q"}}); };
    auto said = [&](std::string text, bool streaming = false) {
        return event("assistant_text", {{"text", text}, {"streaming", streaming}});
    };
    auto done = [&](std::optional<std::string> outcome, std::optional<std::string> summary) {
        std::vector<std::pair<std::string, json::Value>> fields;
        if (outcome) fields.emplace_back("outcome", *outcome);
        if (summary) fields.emplace_back("summary", *summary);
        return event("turn_done", fields);
    };
    struct Case {
        const char* name;
        std::vector<json::Value> events;
        std::optional<std::string> outcome;
        std::string summary;
        std::optional<std::string> final_text;
    };
    const Case cases[] = {
        {"finished with a reply", {asked("r"), said("partial", true), said("the answer"), done("ok", "Turn complete")},
         "ok", "Turn complete", "the answer"},
        {"ok without a summary", {asked("r"), said("hi"), done("ok", std::nullopt)}, "ok", "Turn complete", "hi"},
        {"no outcome", {asked("r"), done(std::nullopt, std::nullopt)}, "error", "Velmarr turn failed", std::nullopt},
        {"last answer blank", {asked("r"), said("earlier"), said("  \n"), done("ok", "Turn complete")}, "ok",
         "Turn complete", std::nullopt},
        {"streaming fragment last", {asked("r"), said("whole"), said("frag", true), done("ok", "x")}, "ok", "x",
         "whole"},
        {"repeated request id: the latest decides",
         {asked("r"), said("old"), done("ok", "first"), asked("r"), said("new"), done("error", "second")}, "error",
         "second", "new"},
        {"repeated request id, latest unfinished", {asked("r"), said("old"), done("ok", "first"), asked("r")},
         std::nullopt, "", std::nullopt},
        {"never asked", {asked("other"), done("ok", "x")}, std::nullopt, "", std::nullopt},
    };
    auto runtime = start_session({});
    ASSERT_TRUE(runtime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)runtime->state().with_locked([&](VelmarrStore& s) {
            auto& record = s.sessions.at("s-1");
            record.events.clear();
            for (const auto& e : c.events) ASSERT_TRUE(push_event(record, e));
        });
        const auto result =
            terminal_result_for_request(*runtime, {"acct-1", "s-1", "r"}, RuntimeKind::Codex, "gpt-5.6-ziz");
        ASSERT_EQ(result.has_value(), c.outcome.has_value());
        if (!result) continue;
        EXPECT_EQ(*result, (VelmarrTerminalResult{"r", "s-1", "runtime.velmarr.codex", "gpt-5.6-ziz", *c.outcome,
                                                  c.summary, c.final_text}));
        // Another owner sees nothing.
        EXPECT_FALSE(terminal_result_for_request(*runtime, {"acct-2", "s-1", "r"}, RuntimeKind::Codex, "m"));
    }
}

TEST_F(FencesTest, RecoveryAfterRestartChecksTheSeatAndEndsACutOffTurn) {
    auto runtime = start_session({});
    ASSERT_TRUE(runtime);
    auto fill = [&](std::string summary) {
        (void)runtime->state().with_locked([&](VelmarrStore& s) {
            auto& record = s.sessions.at("s-1");
            record.events.clear();
            json::Value asked = json::Value::object();
            asked["kind"] = "user_message";
            asked["requestId"] = "r";
            (void)push_event(record, asked);
            json::Value done = json::Value::object();
            done["kind"] = "turn_done";
            done["outcome"] = "interrupted";
            done["summary"] = summary;
            (void)push_event(record, done);
        });
    };
    const ContinuityRunIdentity id{"acct-1", "s-1", "r"};
    fill(std::string(RESTART_MARKER));
    // Regression: a cut-off turn once gave no result, so its resubmission
    // was dropped as a duplicate and its phone message never ended.
    auto cut_off = recover_continuity_terminal_for_request(*runtime, id, "runtime.velmarr.claude-code", "claude-fable-5");
    ASSERT_TRUE(cut_off) << cut_off.error();
    ASSERT_TRUE(*cut_off);
    EXPECT_EQ((*cut_off)->outcome, "interrupted");
    EXPECT_EQ((*cut_off)->summary, RESTART_MARKER);
    fill("Stopped at your request");
    auto finished = recover_continuity_terminal_for_request(*runtime, id, "runtime.velmarr.claude-code", "claude-fable-5");
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_TRUE(*finished);
    EXPECT_EQ((*finished)->summary, "Stopped at your request");

    struct Case {
        const char* runtime_id;
        const char* model_id;
        const char* sentence;
    };
    const Case cases[] = {
        {"runtime.velmarr.codex", "claude-fable-5", "Velmarr continuity row runtime does not match its local model seat"},
        {"claude-code", "claude-fable-5", "Velmarr continuity row runtime does not match its local model seat"},
        {"runtime.velmarr.claude-code", "claude-unknown", "Velmarr continuity row has an unknown local model seat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime_id + std::string(" ") + c.model_id);
        auto refused = recover_continuity_terminal_for_request(*runtime, id, c.runtime_id, c.model_id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
    }
}

}  // namespace fences_test
}  // namespace talix::velmarr
