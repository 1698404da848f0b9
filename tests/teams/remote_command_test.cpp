// The remote seat command lines through a real loopback sshd and the remote
// account's login shell (`bash -lc`), to stand-ins of the four tools that
// print the arguments and standard input they receive: quotes, "$" and line
// feeds in the prompt and model arrive intact (on standard input for Claude
// Code and Codex, which read it there), and a missing tool ends with exit
// code 127.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "process/capture.h"
#include "support/scoped_env.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"
#include "teams/runtime_command.h"
#include "teams/seat_process.h"

namespace talix::teams {
namespace remote_command_test {

namespace fs = std::filesystem;

class TeamsRemoteCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto home = talix::test::TempDir::create("teams-remote-home");
        ASSERT_TRUE(home) << home.error();
        s_home = new talix::test::TempDir(std::move(*home));
        const fs::path bin = s_home->path() / "bin";
        fs::create_directories(bin);
        std::ofstream(s_home->path() / ".profile") << "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n";
        for (const char* tool : {"claude", "codex", "grok", "dizido"}) {
            const fs::path script = bin / tool;
            std::ofstream(script) << "#!/usr/bin/env python3\nimport json, os, sys\n"
                                     "print(json.dumps({'tool': os.path.basename(sys.argv[0]), 'cwd': os.getcwd(), "
                                     "'args': sys.argv[1:], 'stdin': sys.stdin.read()}))\n";
            fs::permissions(script, fs::perms::owner_all);
        }
        auto server = talix::test::SshServer::start_with_home(s_home->path());
        ASSERT_TRUE(server) << server.error();
        s_server = std::move(*server).release();
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_home;
    }
    void SetUp() override {
        ASSERT_NE(s_server, nullptr);
        m_env.set("PATH", s_server->path_with_wrapper());
    }

    static TeamTaskExecutionRequest request(std::string kind, std::string model, std::string folder) {
        TeamTaskExecutionRequest r;
        r.team_id = r.agent_id = r.task_id = r.task_title = r.instruction = "x";
        r.runtime_id = r.runtime_kind = r.runtime_label = std::move(kind);
        r.model_id = std::move(model);
        r.working_directory = std::move(folder);
        r.ssh_host = std::string(talix::test::SshServer::HOST_ALIAS);
        return r;
    }
    static SeatOutput run(const TeamTaskExecutionRequest& r, std::string_view prompt) {
        auto built = build_team_runtime_command_with_binary(r, prompt, std::nullopt);
        EXPECT_TRUE(built) << built.error();
        if (!built) return {};
        EXPECT_EQ(built->command.program(), "ssh");
        if (built->standard_input) {
            EXPECT_EQ(*built->standard_input, prompt);
            for (const auto& arg : built->command.arguments()) EXPECT_EQ(arg.find("line two"), std::string::npos) << arg;
        }
        auto out = run_seat_process(built->command, built->standard_input);
        EXPECT_TRUE(out) << out.error();
        return out ? *out : SeatOutput{};
    }

    static inline talix::test::TempDir* s_home = nullptr;
    static inline talix::test::SshServer* s_server = nullptr;
    talix::test::ScopedEnv m_env;
};

TEST_F(TeamsRemoteCommand, PromptAndModelArriveIntactForEveryTool) {
    const std::string prompt = "it's \"quoted\" $HOME `id` \\ and\nline two\n";
    const std::string model = " model $1 'x' ";
    const fs::path folder = s_home->path() / "project 'one'";
    fs::create_directories(folder);
    struct Case {
        const char* kind;
        const char* tool;
        std::vector<std::string> args;
        std::string stdin_text;
    };
    const Case cases[] = {
        {"claude-code", "claude",
         {"-p", "--output-format", "text", "--permission-mode", "bypassPermissions", "--no-session-persistence",
          "--model", model},
         prompt},
        {"codex", "codex",
         {"exec", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust",
          "--skip-git-repo-check", "--color", "never", "--model", model, "-"},
         prompt},
        {"grok-cli", "grok",
         {"-p", prompt, "--output-format", "plain", "--permission-mode", "bypassPermissions", "--no-subagents",
          "--model", model, "--max-turns", "240"},
         ""},
        {"dizido", "dizido", {"-z", prompt}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto out = run(request(c.kind, model, folder.string()), prompt);
        ASSERT_TRUE(out.status.success()) << out.status.describe();
        const json::Value seen = json::Value::parse(out.stdout_bytes);
        EXPECT_EQ(seen["tool"], c.tool);
        EXPECT_EQ(seen["cwd"], folder.string());
        EXPECT_EQ(seen["args"].get<std::vector<std::string>>(), c.args);
        EXPECT_EQ(seen["stdin"], c.stdin_text);
    }
    // "$HOME" and an empty folder both start in the remote home.
    for (const char* home : {"$HOME", ""}) {
        const auto out = run(request("codex", "m", home), "p");
        EXPECT_EQ(json::Value::parse(out.stdout_bytes)["cwd"], s_home->path().string());
    }
}

TEST_F(TeamsRemoteCommand, MissingDizidoEndsWith127) {
    fs::rename(s_home->path() / "bin/dizido", s_home->path() / "bin/dizido.away");
    const auto out = run(request("dizido", "m", ""), "p");
    fs::rename(s_home->path() / "bin/dizido.away", s_home->path() / "bin/dizido");
    EXPECT_EQ(out.status.code(), 127);
}

}  // namespace remote_command_test
}  // namespace talix::teams
