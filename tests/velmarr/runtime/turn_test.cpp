#include "velmarr/turn.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/scoped_env.h"
#include "velmarr/owned_process.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/state/journal.h"

namespace talix::velmarr {
namespace {

using namespace std::chrono_literals;

class TurnTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", std::string(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
    }

    void mode(std::string_view name) { write_file(m_standin / "mode", name); }

    // A store with one idle session of acct-1 holding one queued turn.
    std::shared_ptr<VelmarrRuntime> start_with_queued(std::string text = "say hello") {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        auto queued = turn("r-1");
        queued.text = std::move(text);
        record.pending_turns = {queued};
        record.session.queued_count = 1;
        store.sessions = {{"s-1", record}};
        write_store(store);
        return start();
    }

    SessionRecord snapshot(VelmarrRuntime& runtime) {
        SessionRecord out;
        (void)runtime.state().with_locked([&](VelmarrStore& store) { out = store.sessions.at("s-1"); });
        return out;
    }

    // Waits (bounded, for a hung worker) until the session leaves "working"
    // and its run control is gone.
    SessionRecord settled(VelmarrRuntime& runtime) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto record = snapshot(runtime);
            if (record.session.status != "working" && runtime.active_run_sessions().value().empty()) return record;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the turn did not settle";
        return snapshot(runtime);
    }

    std::vector<std::string> kinds(const SessionRecord& record) {
        std::vector<std::string> out;
        for (const auto& event : record.events) out.push_back(event.value("kind", std::string()));
        return out;
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(TurnTest, QueuedTurnStreamsIntoTheSessionAndCompletes) {
    mode("reply");
    auto runtime = start_with_queued();
    ASSERT_TRUE(runtime);
    auto started = start_queued_batch(*runtime, "acct-1", "s-1");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, std::vector<std::string>{"r-1"});

    const auto record = settled(*runtime);
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(kinds(record), (std::vector<std::string>{"user_message", "thinking", "assistant_text", "turn_done"}));
    EXPECT_EQ(record.events[2]["text"], "Hello from the stand-in");
    EXPECT_EQ(record.events[3]["outcome"], "ok");
    EXPECT_TRUE(record.pending_turns.empty());
    EXPECT_TRUE(record.inflight_queued_batch.empty());
    EXPECT_EQ(record.native_sessions.at("claude-code"), "6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f");
    EXPECT_EQ(stored().sessions.at("s-1"), record);
    EXPECT_FALSE(std::filesystem::exists(stream_journal_path(m_paths.runtime_dir, "s-1")));

    // The prompt went through standard input, never the command line.
    const std::string prompt = read_file(m_standin / "stdin").value_or("");
    EXPECT_EQ(prompt,
              "[Queued work safety] Reconcile the current workspace before changing state so work already completed "
              "during an interrupted handoff is not repeated.\n\nsay hello");
    EXPECT_EQ(read_file(m_standin / "argv").value_or("").find("say hello"), std::string::npos);
    const std::string env = read_file(m_standin / "env").value_or("");
    EXPECT_NE(env.find("TALIX_SESSION_ID=s-1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TALIX_JOB_DIR=" + (m_paths.runtime_dir / "jobs" / "s-1").string()), std::string::npos)
        << env;
    EXPECT_EQ(runtime->governor().reserved_bytes(), 0u);
}

TEST_F(TurnTest, FailedAgentAndUndeliveredPromptKeepTheBatchQueued) {
    struct Case {
        const char* mode;
        std::string text;
        std::string last_line;
    };
    const Case cases[] = {
        {"fail", "say hello", "claude-code exited with 3: the agent gave up"},
        // A prompt larger than the pipe buffer meets the closed input.
        {"early-close", std::string(300000, 'p'), "Velmarr could not send the instruction to claude-code: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        auto runtime = start_with_queued(c.text);
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
        const auto record = settled(*runtime);
        EXPECT_EQ(record.session.status, "failed");
        EXPECT_EQ(record.session.last_line, c.last_line);
        EXPECT_EQ(record.events.back()["outcome"], "error");
        ASSERT_EQ(record.pending_turns.size(), 1u);
        EXPECT_EQ(record.pending_turns[0].request_id, "r-1");
        EXPECT_TRUE(record.inflight_queued_batch.empty());
        EXPECT_EQ(stored().sessions.at("s-1"), record);
    }
}

TEST_F(TurnTest, RetirementAndShutdownStopASlowTurnWithItsGrandchild) {
    for (const bool retire : {true, false}) {
        SCOPED_TRACE(retire ? "retirement" : "shutdown");
        mode("slow");
        std::filesystem::remove(m_standin / "grandchild");
        // Each round starts from a fresh document, without the last round's journal.
        std::filesystem::remove(stream_journal_path(m_paths.runtime_dir, "s-1"));
        auto runtime = start_with_queued();
        ASSERT_TRUE(runtime);
        ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
        // Wait until the agent has streamed its first line.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (kinds(snapshot(*runtime)).size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(kinds(snapshot(*runtime)).size(), 3u) << snapshot(*runtime).events.back().dump();
        const pid_t grandchild = std::stoi(read_file(m_standin / "grandchild").value_or("-1"));
        ASSERT_GT(grandchild, 0);

        if (retire) {
            auto retired = runtime->retire_account("acct-1");
            ASSERT_TRUE(retired) << retired.error();
            EXPECT_EQ(*retired, 1u);
            const auto record = settled(*runtime);
            EXPECT_EQ(record.session.status, "idle");
            EXPECT_EQ(record.session.last_line, "Stopped when account authority changed");
            ASSERT_EQ(record.pending_turns.size(), 1u);
        } else {
            // The queue stays saved: the worker restores the batch once its
            // child is stopped.
            runtime->prepare_for_shutdown();
            EXPECT_TRUE(runtime->is_shutting_down());
            const auto deadline2 = std::chrono::steady_clock::now() + 30s;
            while (stored().sessions.at("s-1").pending_turns.empty() &&
                   std::chrono::steady_clock::now() < deadline2) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(stored().sessions.at("s-1").pending_turns.size(), 1u);
        }
        EXPECT_TRUE(test::wait_until_gone(grandchild));
    }
}

}  // namespace
}  // namespace talix::velmarr
