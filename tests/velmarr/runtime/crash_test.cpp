// A process that dies mid-turn, mid-job or mid-switch leaves its agent's or
// job's process group running; the next start stops it, folds the streamed
// progress in once and keeps the queued work.
#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/state/journal.h"

namespace talix::velmarr {
namespace crash_test {

using namespace std::chrono_literals;

class CrashTest : public test::RuntimeFolder {
protected:
    void SetUp() override {
        RuntimeFolder::SetUp();
        m_standin = m_dir->path() / "standin";
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_standin);
        std::filesystem::create_directories(m_project);
        m_env.set("TALIX_VELMARR_CLAUDE_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
        m_env.set("STANDIN_DIR", m_standin.string());
        write_file(m_standin / "mode", "slow");
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = "claude-code";
        record.session.model_id = "claude-fable-5";
        record.session.project_path = m_project.string();
        record.pending_turns = {turn("r-1")};
        store.sessions = {{"s-1", record}};
        write_store(store);
    }

    // Its tools and jobs run through the scope, as the program's do.
    Result<void> run_helper(const char* mode, const char* failpoint) {
        return talix::test::run_to_failpoint({talix::test::in_build_tree(TALIX_VELMARR_RUNTIME_CRASH_HELPER),
                                              m_root.string(), mode,
                                              talix::test::in_build_tree("lib/talix-os/talix-seat-scope")},
                                             failpoint, failpoint::Action::exit);
    }

    pid_t pid_in(const std::filesystem::path& file) {
        for (int i = 0; i < 1000; ++i) {
            auto text = read_file(file);
            if (text && text->ends_with("\n")) return std::stoi(*text);
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    std::filesystem::path m_standin;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(CrashTest, DeathMidTurnLeavesNoAgentAndFoldsItsStreamOnce) {
    auto crashed = run_helper("turn", "velmarr.turn.stream_recorded");
    ASSERT_TRUE(crashed) << crashed.error();
    const pid_t grandchild = pid_in(m_standin / "grandchild");
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(test::process_gone(grandchild));
    ASSERT_TRUE(std::filesystem::exists(stream_journal_path(m_paths.runtime_dir, "s-1")));

    ASSERT_TRUE(start());
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    const auto record = stored().sessions.at("s-1");
    std::vector<std::string> kinds;
    for (const auto& event : record.events) kinds.push_back(event["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "thinking", "assistant_text", "turn_done"}));
    EXPECT_EQ(record.events[2]["text"], "working on it");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Interrupted when TALIX OS restarted");
    ASSERT_EQ(record.pending_turns.size(), 1u);
    EXPECT_EQ(record.pending_turns[0].request_id, "r-1");
    EXPECT_FALSE(std::filesystem::exists(stream_journal_path(m_paths.runtime_dir, "s-1")));

    ASSERT_TRUE(start());
    EXPECT_EQ(stored().sessions.at("s-1").events.size(), record.events.size());
}

TEST_F(CrashTest, DeathMidJobLeavesNoJobProcessAndOrphansIt) {
    write_file(m_paths.runtime_dir / "jobs" / "s-1" / "requests" / "0e6f7c3a-1b2c-4d5e-8f90-a1b2c3d4e5f6.json",
               R"({"label":"long","command":"setsid sleep 600 & echo $! > moved; )"
               R"(sleep 600 & echo $! > grandchild; wait"})");
    auto crashed = run_helper("job", "velmarr.job.recorded");
    ASSERT_TRUE(crashed) << crashed.error();
    const pid_t grandchild = pid_in(m_project / "grandchild");
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(test::process_gone(grandchild));
    // The job's command also moved one into a session of its own.
    const pid_t moved = pid_in(m_project / "moved");
    ASSERT_GT(moved, 0);
    ASSERT_TRUE(test::wait_until_own_session(moved)) << moved << " never left the job's session";

    ASSERT_TRUE(start());
    EXPECT_TRUE(test::wait_until_gone(grandchild));
    EXPECT_TRUE(test::wait_until_gone(moved)) << moved << " outlived the crash and the next start";
    if (!test::process_gone(moved)) ::kill(moved, SIGKILL);
    const auto record = stored().sessions.at("s-1");
    ASSERT_EQ(record.background_jobs.size(), 1u);
    EXPECT_EQ(record.background_jobs[0].status, "orphaned");
    ASSERT_EQ(record.pending_turns.size(), 2u);
    EXPECT_TRUE(record.pending_turns[1].request_id.starts_with("wake-restart-"));
}

// Regression: SIGKILL while a model switch's activation ran left its scope,
// the tool and what the tool started running after the next start, which
// read "Interrupted when TALIX OS restarted" all the same: the switch's
// launch was recorded nowhere the start looked.
TEST_F(CrashTest, KilledMidSwitchLeavesNoActivationProcess) {
    m_env.set("TALIX_VELMARR_CODEX_BIN", talix::test::in_source_tree(TALIX_VELMARR_STANDIN_AGENT));
    write_file(m_standin / "mode", "slow-moved");
    talix::test::SpawnOptions options;
    options.argv = {talix::test::in_build_tree(TALIX_VELMARR_RUNTIME_CRASH_HELPER), m_root.string(), "switch",
                    talix::test::in_build_tree("lib/talix-os/talix-seat-scope")};
    options.stderr_fd = talix::test::SpawnOptions::INHERIT;
    auto helper = talix::test::ChildProcess::spawn(options);
    ASSERT_TRUE(helper) << helper.error();
    const pid_t grandchild = pid_in(m_standin / "grandchild");
    ASSERT_GT(grandchild, 0) << "the activation never ran";
    const pid_t moved = pid_in(m_standin / "moved");
    ASSERT_GT(moved, 0);
    ASSERT_TRUE(test::wait_until_own_session(moved)) << moved << " never left the tool's session";
    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    ASSERT_TRUE(helper->wait_exit(30s)) << "the killed helper was not reaped";
    ASSERT_FALSE(test::process_gone(grandchild)) << "the kill took the activation with it; nothing is tested";

    ASSERT_TRUE(start());
    EXPECT_TRUE(test::wait_until_gone(grandchild)) << grandchild << " outlived the crash and the next start";
    EXPECT_TRUE(test::wait_until_gone(moved)) << moved << " outlived the crash and the next start";
    for (const pid_t left : {grandchild, moved})
        if (!test::process_gone(left)) ::kill(left, SIGKILL);
    const auto record = stored().sessions.at("s-1");
    EXPECT_EQ(record.session.status, "idle");
    EXPECT_EQ(record.session.last_line, "Interrupted when TALIX OS restarted");
    EXPECT_EQ(record.session.model_id, "claude-fable-5");
    EXPECT_EQ(record.session.pending_model_id, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(m_paths.runtime_dir / "launches"));
}

}  // namespace crash_test
}  // namespace talix::velmarr
