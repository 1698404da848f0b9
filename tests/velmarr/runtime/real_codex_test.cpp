// A Velmarr turn run by the real, pinned Codex command-line tool with a
// dummy key in a network namespace of its own, where it keeps trying to
// reach its service: Stop ends the turn and leaves no process of the tool's
// group behind, and the stopped batch waits in the queue again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "velmarr/pressure.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/turn.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::velmarr {
namespace real_codex_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RealCodexTurn : public test::RuntimeFolder {
protected:
    void SetUp() override {
        const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
        if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex)) {
            GTEST_SKIP() << "the pinned Codex tool is not installed under '" << TALIX_CODEX_CLI
                         << "'; run scripts/setup";
        }
        RuntimeFolder::SetUp();
        m_project = m_dir->path() / "project";
        fs::create_directories(m_project);
        fs::create_directories(m_dir->path() / "codex-home");
        // The tool runs without a network; the wrapper notes the group it
        // leads (its pid) before it becomes the tool.
        m_wrapper = m_dir->path() / "codex";
        write_file(m_wrapper, "#!/bin/sh\necho $$ > '" + (m_dir->path() / "leader").string() +
                                  "'\nexec unshare -n node '" + codex.string() + "' \"$@\"\n");
        fs::permissions(m_wrapper, fs::perms::owner_all);
        m_env.set("TALIX_VELMARR_CODEX_BIN", m_wrapper.string());
        m_env.set("OPENAI_API_KEY", "sk-dummy-key-for-an-offline-test");
        m_env.set("CODEX_HOME", (m_dir->path() / "codex-home").string());
    }

    fs::path m_project;
    fs::path m_wrapper;
    talix::test::ScopedEnv m_env;
};

TEST_F(RealCodexTurn, StopEndsTheToolsWholeProcessTree) {
    VelmarrStore store = VelmarrStore::fresh();
    auto record = session("s-1", "acct-1", "idle");
    record.session.runtime = "codex";
    record.session.model_id = "gpt-5.6-ziz";
    record.session.project_path = m_project.string();
    record.pending_turns = {turn("r-1")};
    record.session.queued_count = 1;
    store.sessions = {{"s-1", record}};
    write_store(store);
    auto runtime = start();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));

    // Wait until the tool runs with a process of its own under the wrapper.
    pid_t leader = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (leader == 0) {
            std::ifstream in(m_dir->path() / "leader");
            in >> leader;
        }
        if (leader > 0 && test::members_of_group(leader).size() >= 2) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(leader, 0);
    ASSERT_GE(test::members_of_group(leader).size(), 2u) << "the tool never started a process of its own";
    EXPECT_EQ(snapshot(*runtime).session.status, "working");

    ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request"));
    EXPECT_TRUE(test::members_of_group(leader).empty());
    const auto stopped = snapshot(*runtime);
    EXPECT_EQ(stopped.session.status, "idle");
    EXPECT_EQ(stopped.session.last_line, "Stopped at your request");
    // The worker gives the stopped batch back to the queue.
    for (int i = 0; i < 1000 && snapshot(*runtime).pending_turns.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(snapshot(*runtime).pending_turns.size(), 1u);
}

}  // namespace real_codex_test
}  // namespace talix::velmarr
