// The real, pinned Claude Code or Codex as the agent of Velmarr session
// "s-1", offline: its model service is a loopback stand-in (the Messages or
// the Responses API) scripted by the test, every proxied request goes to a
// dead port, and a wrapper notes each launch's arguments and the pid it
// had before it became the tool. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/pinned_clis.h"
#include "support/scoped_env.h"
#include "velmarr/restart.h"
#include "velmarr/runtime/runtime_fixture.h"
#include "velmarr/submission.h"
#include "velmarr/turn.h"

namespace talix::velmarr::test {

using namespace std::chrono_literals;

enum class Cli { Claude, Codex };

inline std::string cli_name(const ::testing::TestParamInfo<Cli>& info) {
    return info.param == Cli::Claude ? "ClaudeCode" : "Codex";
}

class RealCliTurns : public RuntimeFolder, public ::testing::WithParamInterface<Cli> {
protected:
    void SetUp() override {
        const bool claude = GetParam() == Cli::Claude;
        const std::filesystem::path tool = talix::test::pinned_cli(claude);
        if (!talix::test::pinned_cli_installed(claude)) {
            GTEST_SKIP() << "the pinned tool is not installed at '" << tool.string() << "'; run scripts/setup";
        }
        RuntimeFolder::SetUp();
        auto server = talix::test::HttpServer::start_http(claude ? talix::test::messages_api(m_script)
                                                                 : talix::test::responses_api(m_script));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_project = m_dir->path() / "project";
        std::filesystem::create_directories(m_project);
        std::filesystem::create_directories(m_dir->path() / "home");
        // The wrapper notes every launch's arguments, one line each, and the
        // group it leads (its pid) before it becomes the tool.
        const std::filesystem::path wrapper = m_dir->path() / "tool";
        write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + launches_file().string() + "'\necho $$ > '" +
                                (m_dir->path() / "leader").string() + "'\nexec " +
                                (claude ? std::string() : std::string("node ")) + "'" + tool.string() +
                                "' \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        m_env.set("HOME", (m_dir->path() / "home").string());
        talix::test::dead_proxies(m_env);
        m_env.unset("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY");
        if (claude) {
            talix::test::offline_claude(m_env, wrapper, m_server->url(""));
        } else {
            const std::filesystem::path codex_home = m_dir->path() / "codex-home";
            write_file(codex_home / "config.toml",
                       "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
                       "base_url = \"" +
                           m_server->url("/v1") + "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
            m_env.set("TALIX_VELMARR_CODEX_BIN", wrapper.string());
            m_env.set("CODEX_HOME", codex_home.string());
            m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
        }
    }
    void TearDown() override {
        m_script->holding.store(false);
        if (m_server) m_server->stop();
    }

    std::filesystem::path launches_file() const { return m_dir->path() / "launches"; }

    // Writes the store of thread "s-1" on the tool, idle, with `queued`
    // waiting when given.
    void write_thread(std::optional<std::string> queued = std::nullopt) {
        VelmarrStore store = VelmarrStore::fresh();
        auto record = session("s-1", "acct-1", "idle");
        const bool claude = GetParam() == Cli::Claude;
        record.session.runtime = claude ? "claude-code" : "codex";
        record.session.model_id = claude ? "claude-fable-5" : "gpt-5.6-ziz";
        record.session.project_path = m_project.string();
        if (queued) {
            auto waiting = turn("r-" + new_uuid());
            waiting.text = std::move(*queued);
            record.pending_turns = {waiting};
            record.session.queued_count = 1;
        }
        store.sessions = {{"s-1", record}};
        write_store(store);
    }

    std::shared_ptr<VelmarrRuntime> start_thread() {
        write_thread();
        return start();
    }

    template <class F>
    bool eventually(F&& done, std::chrono::seconds limit = 180s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string send(VelmarrRuntime& runtime, const std::string& text, std::string_view disposition = "queue") {
        auto sent = submit_turn(runtime, "acct-1", "s-1", text, {}, disposition, new_uuid());
        EXPECT_TRUE(sent) << sent.error();
        return sent ? sent->status : sent.error();
    }

    // Until nothing runs and nothing waits in the queue.
    bool settled(VelmarrRuntime& runtime) {
        return eventually([&] {
            const auto record = snapshot(runtime);
            return record.session.status != "working" && record.pending_turns.empty() &&
                   record.inflight_queued_batch.empty() && runtime.active_run_sessions().value().empty();
        });
    }

    static std::vector<std::string> outcomes(const SessionRecord& record) {
        std::vector<std::string> out;
        for (const auto& event : record.events)
            if (event.value("kind", std::string()) == "turn_done") out.push_back(event.value("outcome", std::string()));
        return out;
    }
    static std::size_t answers(const SessionRecord& record) {
        std::size_t count = 0;
        for (const auto& event : record.events)
            if (event.value("kind", std::string()) == "assistant_text" &&
                event.value("text", std::string()) == std::string(talix::test::REPLY_HEAD) + talix::test::REPLY_TAIL &&
                !event.value("streaming", false))
                ++count;
        return count;
    }

    bool service_saw(const std::string& text) {
        for (const auto& request : m_server->requests())
            if (request.body.find(text) != std::string::npos) return true;
        return false;
    }

    // Every launch so far began a thread of its own.
    void expect_no_resumed_thread() {
        const std::string launches = read_file(launches_file()).value_or("");
        EXPECT_FALSE(launches.empty());
        EXPECT_EQ(launches.find("--resume"), std::string::npos) << launches;
        EXPECT_EQ(launches.find("exec resume"), std::string::npos) << launches;
    }

    // Drops the runtime once its last worker has let it go.
    void stop_runtime(std::shared_ptr<VelmarrRuntime>& runtime) {
        ASSERT_TRUE(eventually([&] { return runtime.use_count() == 1; }, 30s)) << "a worker still holds the runtime";
        runtime.reset();
    }

    std::shared_ptr<talix::test::ModelApiScript> m_script = std::make_shared<talix::test::ModelApiScript>();
    std::unique_ptr<talix::test::HttpServer> m_server;
    std::filesystem::path m_project;
    talix::test::ScopedEnv m_env;
};

}  // namespace talix::velmarr::test
