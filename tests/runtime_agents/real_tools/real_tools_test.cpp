// Phone turns run by the real, pinned Claude Code and Codex, offline: each
// tool's model service is a loopback stand-in speaking its real streamed
// format, every proxied request goes to a dead port, Claude Code runs as
// root in its sandbox mode (IS_SANDBOX=1) and Codex with a dummy key and a
// loopback provider in its CODEX_HOME configuration. The prompt and the
// instructions are the phone lane's own. Each scripted turn's output goes
// through the turn mapper, and its event kinds must come in the order the
// recorded lines of the same turn give (tests/runtime_agents/runner/recorded),
// so a tool update that changes its output shows here. With
// TALIX_RECORD_TURN_LINES set to a folder the raw lines are written there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/capture.h"
#include "process/command.h"
#include "runtime_agents/guidance/guidance.h"
#include "runtime_agents/runner/text.h"
#include "runtime_agents/runner/turn_mapper.h"
#include "support/build_tree.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/pinned_clis.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmarr/backends/cli_runtime.h"

namespace talix::runtime_agents {
namespace real_tools_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Tool { Claude, Codex };

std::string tool_name(const ::testing::TestParamInfo<Tool>& info) {
    return info.param == Tool::Claude ? "ClaudeCode" : "Codex";
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// One event's kind: its type and what sorts it within the type.
std::string kind_of(const json::Value& event) {
    std::string kind = event["type"];
    if (event.contains("kind")) kind += ":" + event["kind"].get<std::string>();
    if (event.contains("source")) kind += ":" + event["source"].get<std::string>();
    if (event.value("ack", false)) kind += ":ack";
    if (event.contains("status")) kind += ":" + event["status"].get<std::string>();
    return kind;
}

struct Mapped {
    std::vector<json::Value> events;
    std::optional<std::string> final_text;
    std::optional<std::string> runtime_error;
};

Mapped map_lines(bool codex, const std::vector<std::string>& lines) {
    runner::TurnMapper mapper(codex, "turn-recorded");
    Mapped out;
    for (const auto& line : lines)
        for (auto& event : mapper.map_line(line)) out.events.push_back(std::move(event));
    for (auto& event : mapper.finish()) out.events.push_back(std::move(event));
    out.final_text = mapper.final_text();
    out.runtime_error = mapper.runtime_error();
    return out;
}

std::vector<std::string> kinds(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(kind_of(event));
    return out;
}

class RealTool : public ::testing::TestWithParam<Tool> {
protected:
    void SetUp() override {
        m_claude = GetParam() == Tool::Claude;
        m_tool = test::pinned_cli(m_claude);
        if (!test::pinned_cli_installed(m_claude)) {
            GTEST_SKIP() << "the pinned tool is not installed at '" << m_tool.string() << "'; run scripts/setup";
        }
        auto dir = test::TempDir::create("real-turn");
        ASSERT_TRUE(dir) << dir.error();
        m_dir = std::move(*dir);
        auto server = test::HttpServer::start_http(m_claude ? test::messages_api(m_script) : test::responses_api(m_script));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        m_project = m_dir->path() / "project";
        write_text(m_project / "a.txt", "a\n");
        write_text(m_project / "b.txt", "b\n");
        fs::create_directories(m_dir->path() / "home");
        test::dead_proxies(m_env);
        m_env.set("HOME", (m_dir->path() / "home").string());
        if (m_claude) {
            m_env.set("IS_SANDBOX", "1");
            m_env.set("ANTHROPIC_BASE_URL", m_server->url(""));
            m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
            m_env.unset("CLAUDE_CONFIG_DIR");
        } else {
            // Codex keeps its helpers under CODEX_HOME and refuses a home
            // below the system's temporary folder for them; it still runs.
            const fs::path codex_home = m_dir->path() / "codex-home";
            write_text(codex_home / "config.toml",
                       "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
                       "base_url = \"" + m_server->url("/v1") +
                           "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
            m_env.set("CODEX_HOME", codex_home.string());
            m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
            m_wrapper = m_dir->path() / "codex";
            write_text(m_wrapper, "#!/bin/sh\nexec node '" + m_tool.string() + "' \"$@\"\n");
            fs::permissions(m_wrapper, fs::perms::owner_all);
        }
    }
    void TearDown() override {
        if (m_server) m_server->stop();
    }

    // One phone turn as the runner builds it: the reply-rules header, the
    // phone's text, the lane's instructions, the tool's output lines.
    std::vector<std::string> run_turn(const std::string& text, const std::string& scenario) {
        const std::string orientation = runner::orientation("Phone agent", "desk", std::nullopt, "phone-agent");
        const std::string prompt = std::string(runner::TURN_HEADER) + "\n\nRaw user message:\n" + text;
        std::vector<std::string> args;
        std::string program;
        if (m_claude) {
            program = m_tool.string();
            args = velmarr::cli_runtime::paired_agent_turn_args_with(
                std::nullopt, guidance::system_prompt(orientation, 1800s), false);
        } else {
            program = m_wrapper.string();
            args = velmarr::cli_runtime::paired_codex_turn_args(
                std::nullopt, guidance::codex_developer_instructions(orientation, 1800s));
        }
        process::Command command(program);
        command.args(args).current_dir(m_project.string());
        for (const auto& name : {"CLAUDECODE", "TALIX_VELMARR_CLAUDE_BIN", "TALIX_VELMARR_CODEX_BIN"}) command.env_remove(name);
        process::CaptureLimits limits;
        limits.stdin_bytes = prompt;
        limits.deadline = std::chrono::steady_clock::now() + 240s;
        auto captured = process::run_captured(command, limits);
        EXPECT_TRUE(captured) << (captured ? "" : captured.error());
        if (!captured) return {};
        EXPECT_FALSE(captured->timed_out);
        std::vector<std::string> lines;
        std::istringstream in(captured->stdout_bytes);
        for (std::string line; std::getline(in, line);) {
            const auto trimmed = line.find_first_not_of(" \t\r");
            if (trimmed != std::string::npos) lines.push_back(line.substr(trimmed));
        }
        if (const char* record = std::getenv("TALIX_RECORD_TURN_LINES"); record != nullptr && *record != '\0') {
            std::ofstream out(fs::path(record) / (recorded_name(scenario) + ".raw.jsonl"));
            for (const auto& line : lines) out << line << "\n";
            std::ofstream(fs::path(record) / (recorded_name(scenario) + ".stderr")) << captured->stderr_bytes;
        }
        return lines;
    }

    std::string recorded_name(const std::string& scenario) const {
        return std::string(m_claude ? "claude" : "codex") + "_" + scenario;
    }

    // The recorded lines of a scenario mapped, for comparison.
    Mapped recorded(const std::string& scenario) const {
        const fs::path path = fs::path(test::in_source_tree(TALIX_RECORDED_TURN_LINES)) / (recorded_name(scenario) + ".jsonl");
        EXPECT_TRUE(fs::exists(path)) << path;
        return map_lines(!m_claude, read_lines(path));
    }

    void expect_same_kinds(const std::string& scenario, const std::string& text) {
        const Mapped live = map_lines(!m_claude, run_turn(text, scenario));
        const Mapped kept = recorded(scenario);
        EXPECT_EQ(kinds(live.events), kinds(kept.events)) << "the tool's output changed: " << [&] {
            std::string all;
            for (const auto& e : live.events) all += e.dump() + "\n";
            return all;
        }();
        EXPECT_EQ(live.final_text.has_value(), kept.final_text.has_value());
        EXPECT_EQ(live.runtime_error.has_value(), kept.runtime_error.has_value());
    }

    bool m_claude = true;
    fs::path m_tool;
    fs::path m_wrapper;
    fs::path m_project;
    std::optional<test::TempDir> m_dir;
    std::shared_ptr<test::ModelApiScript> m_script = std::make_shared<test::ModelApiScript>();
    std::unique_ptr<test::HttpServer> m_server;
    test::ScopedEnv m_env;
};

TEST_P(RealTool, AcknowledgementThinkingToolAndSecondMessage) {
    expect_same_kinds("phone_turn", std::string("List the folder. ") + test::PHONE_TURN_MARKER);
}

TEST_P(RealTool, ACommandTheToolDeclines) {
    expect_same_kinds("declined", std::string("Create the file. ") + test::DECLINED_MARKER);
}

TEST_P(RealTool, ARefusedRequest) {
    expect_same_kinds("refused", std::string("Read everything. ") + test::REFUSED_MARKER);
}

TEST_P(RealTool, AnOverloadedServiceRetried) {
    m_script->overloaded_replies = 1;
    expect_same_kinds("overloaded", std::string("List the folder. ") + test::PHONE_TURN_MARKER);
}

INSTANTIATE_TEST_SUITE_P(PinnedTools, RealTool, ::testing::Values(Tool::Claude, Tool::Codex), tool_name);

}  // namespace real_tools_test
}  // namespace talix::runtime_agents
