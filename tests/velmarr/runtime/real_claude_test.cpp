// The real, pinned Claude Code command-line tool as a Velmarr turn's agent
// and as a model switch's activation tool, offline: its model service is a
// loopback stand-in speaking the Messages API's streamed wire format
// (ANTHROPIC_BASE_URL), every proxied request goes to a dead port, and the
// tool runs as root in its sandbox mode (IS_SANDBOX=1). A turn streams the
// stand-in's reply into the session; an activation stopped while the tool
// keeps retrying an overloaded service leaves no process of its group and
// the session idle on its old model.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "velmarr/model_switch.h"
#include "velmarr/pressure.h"
#include "support/model_api_standins.h"
#include "velmarr/runtime/process_probe.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/turn.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::velmarr {
namespace real_claude_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using talix::test::REPLY_HEAD;
using talix::test::REPLY_TAIL;

class RealClaude : public test::RuntimeFolder {
protected:
    void SetUp() override {
        const fs::path claude = fs::path(TALIX_CLAUDE_CLI) / "claude";
        if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(claude)) {
            GTEST_SKIP() << "the pinned Claude Code is not installed under '" << TALIX_CLAUDE_CLI
                         << "'; run scripts/setup";
        }
        RuntimeFolder::SetUp();
        auto server = talix::test::HttpServer::start_http(talix::test::messages_api(m_script));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_project = m_dir->path() / "project";
        fs::create_directories(m_project);
        fs::create_directories(m_dir->path() / "home");
        // The wrapper notes the group it leads (its pid) before it becomes
        // the tool.
        const fs::path wrapper = m_dir->path() / "claude";
        write_file(wrapper, "#!/bin/sh\necho $$ > '" + (m_dir->path() / "leader").string() + "'\nexec '" +
                                claude.string() + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        m_env.set("HOME", (m_dir->path() / "home").string());
        talix::test::offline_claude(m_env, wrapper, m_server->url(""));
        talix::test::dead_proxies(m_env);
    }
    void TearDown() override {
        if (m_server) m_server->stop();
    }

    std::shared_ptr<VelmarrRuntime> start_session(const std::string& runtime, const std::string& model,
                                                  bool with_queued_turn) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        record.session.runtime = runtime;
        record.session.model_id = model;
        record.session.project_path = m_project.string();
        if (with_queued_turn) {
            auto queued = turn("r-1");
            queued.text = "say hello to the loopback";
            record.pending_turns = {queued};
            record.session.queued_count = 1;
        }
        store.sessions = {{"s-1", record}};
        write_store(store);
        return start();
    }

    template <class F>
    bool eventually(F&& done, std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // 0 until the wrapper has written its number (its shell makes the file
    // first).
    pid_t leader() {
        const std::string written = read_file(m_dir->path() / "leader").value_or("");
        pid_t pid = 0;
        std::from_chars(written.data(), written.data() + written.size(), pid);
        return pid;
    }

    std::shared_ptr<talix::test::ModelApiScript> m_script = std::make_shared<talix::test::ModelApiScript>();
    std::unique_ptr<talix::test::HttpServer> m_server;
    fs::path m_project;
    talix::test::ScopedEnv m_env;
};

TEST_F(RealClaude, ATurnStreamsTheServicesReplyIntoTheSession) {
    auto runtime = start_session("claude-code", "claude-fable-5", true);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_queued_batch(*runtime, "acct-1", "s-1"));
    ASSERT_TRUE(eventually([&] {
        const auto record = snapshot(*runtime);
        return record.session.status != "working" && runtime->active_run_sessions().value().empty();
    })) << "the turn never ended";
    const auto record = snapshot(*runtime);
    ASSERT_EQ(record.session.status, "idle") << record.session.last_line.value_or("");
    EXPECT_EQ(record.session.last_line, "Turn complete");
    EXPECT_EQ(record.events.back()["outcome"], "ok");
    bool replied = false;
    for (const auto& event : record.events) {
        if (event.value("kind", std::string()) == "assistant_text" &&
            event.value("text", std::string()) == std::string(REPLY_HEAD) + REPLY_TAIL)
            replied = true;
    }
    EXPECT_TRUE(replied);
    // The tool's own session, kept for the session's next turn.
    ASSERT_TRUE(record.native_sessions.contains("claude-code"));
    EXPECT_EQ(record.native_sessions.at("claude-code").size(), 36u);
    EXPECT_TRUE(record.pending_turns.empty());

    // The instruction reached the service through the tool, never on its
    // command line.
    bool instructed = false;
    for (const auto& request : m_server->requests())
        if (request.body.find("say hello to the loopback") != std::string::npos) instructed = true;
    EXPECT_TRUE(instructed);
    EXPECT_TRUE(eventually([&] { return test::members_of_group(leader()).empty(); }, 30s));
}

TEST_F(RealClaude, AnActivationStoppedWhileTheToolRetriesLeavesNoProcess) {
    m_script->overloaded.store(true);
    auto runtime = start_session("codex", "gpt-5.6-ziz", false);
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(start_model_switch(*runtime, ModelSwitchStart{"acct-1", "s-1", "gpt-5.6-ziz", "claude-fable-5",
                                                              "[switch] say you are seated"}));
    // The tool keeps asking the overloaded service again.
    ASSERT_TRUE(eventually([&] { return m_server->request_count() >= 2; })) << "the tool never retried";
    const pid_t group = leader();
    ASSERT_GT(group, 0);
    EXPECT_EQ(snapshot(*runtime).session.status, "switching");

    ASSERT_TRUE(interrupt_session(*runtime, "acct-1", "s-1", "Stopped at your request"));
    EXPECT_TRUE(test::members_of_group(group).empty());
    ASSERT_TRUE(eventually([&] { return runtime->active_run_sessions().value().empty(); }, 30s));
    const auto stopped = snapshot(*runtime);
    EXPECT_EQ(stopped.session.status, "idle");
    EXPECT_EQ(stopped.session.last_line, "Model switch stopped");
    EXPECT_EQ(stopped.session.model_id, "gpt-5.6-ziz");
    EXPECT_EQ(stopped.session.runtime, "codex");
    EXPECT_EQ(stopped.session.pending_model_id, std::nullopt);
    for (const auto& event : stopped.events) EXPECT_NE(event["kind"], "model_switch") << event.dump();
}

}  // namespace real_claude_test
}  // namespace talix::velmarr
