// Turn command lines: the argument tables, the governed rewrite, model names,
// the continuity switch, the Codex identity file, and the prepared child as a
// stand-in tool receives it.
#include "velmarr/backends/cli_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "process/capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmarr/backends/prompt_pieces.h"

namespace talix::velmarr {
namespace cli_runtime_test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string OPUS_PIN = velmarr_identity_pin("Claude Code", "opus");

class TurnArgs : public ::testing::Test {
protected:
    void SetUp() override { m_env.unset("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY"); }
    test::ScopedEnv m_env;
};

TEST_F(TurnArgs, ClaudeCodeAndCodexTables) {
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    struct Case {
        std::string name;
        RuntimeKind kind;
        std::optional<std::string> session;
        bool keep;
        std::optional<LaunchMode> mode;
        Args expected;
    };
    const Args claude_head = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
    auto claude = [&](Args tail, bool bypass = true) {
        Args out = claude_head;
        if (bypass) out.push_back("--dangerously-skip-permissions");
        for (const char* a : {"--model", "opus", "--append-system-prompt"}) out.emplace_back(a);
        out.push_back(OPUS_PIN);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const Args governed_claude = {"--safe-mode", "--disable-slash-commands", "--strict-mcp-config", "--mcp-config",
                                  R"({"mcpServers":{}})"};
    auto with = [](Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Args codex_governed = {"--ignore-user-config", "--ignore-rules", "-c", "project_doc_max_bytes=0", "-c",
                                 R"(cli_auth_credentials_store="file")", "-c", "project_root_markers=[]", "-c",
                                 R"(approval_policy="never")", "--sandbox"};
    const std::vector<Case> cases = {
        {"claude, no session, continuity off", RuntimeKind::ClaudeCode, std::nullopt, false, std::nullopt,
         claude({"--no-session-persistence"})},
        {"claude with session", RuntimeKind::ClaudeCode, id, false, std::nullopt, claude({"--resume", id})},
        {"claude, continuity on", RuntimeKind::ClaudeCode, std::nullopt, true, std::nullopt, claude({})},
        {"claude read-only", RuntimeKind::ClaudeCode, std::nullopt, false, LaunchMode::ReadOnly,
         claude(with(with({"--no-session-persistence"}, governed_claude),
                     {"--restricted", "--permission-mode", "dontAsk", "--tools", "Read,Glob,Grep"}),
                false)},
        {"claude workspace", RuntimeKind::ClaudeCode, std::nullopt, true, LaunchMode::Workspace,
         claude(with(governed_claude, {"--restricted", "--permission-mode", "acceptEdits"}), false)},
        {"claude full moves the bypass to the end", RuntimeKind::ClaudeCode, std::nullopt, true, LaunchMode::Full,
         claude(with(governed_claude, {"--dangerously-skip-permissions"}), false)},
        {"codex with session, continuity off", RuntimeKind::Codex, id, false, std::nullopt,
         {"exec", "resume", "--json", "--ephemeral", "--dangerously-bypass-approvals-and-sandbox",
          "--dangerously-bypass-hook-trust", "--skip-git-repo-check", "-m", "gpt-5.6-ziz", id, "-"}},
        {"codex plain, continuity on", RuntimeKind::Codex, std::nullopt, true, std::nullopt,
         {"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-hook-trust",
          "--skip-git-repo-check", "-m", "gpt-5.6-ziz", "-"}},
        {"codex workspace", RuntimeKind::Codex, id, false, LaunchMode::Workspace,
         with(with({"exec", "resume", "--json", "--ephemeral", "--skip-git-repo-check", "-m", "gpt-5.6-ziz", id},
                   codex_governed),
              {"workspace-write", "-"})},
        {"codex read-only", RuntimeKind::Codex, std::nullopt, true, LaunchMode::ReadOnly,
         with(with({"exec", "--json", "--skip-git-repo-check", "-m", "gpt-5.6-ziz"}, codex_governed),
              {"read-only", "-"})},
        {"codex full", RuntimeKind::Codex, std::nullopt, true, LaunchMode::Full,
         with(with({"exec", "--json", "--skip-git-repo-check", "-m", "gpt-5.6-ziz"}, codex_governed),
              {"danger-full-access", "-"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = c.kind == RuntimeKind::Codex ? "gpt-5.6-ziz" : "opus";
        EXPECT_EQ(cli_runtime::turn_args(c.kind, model, c.session, c.keep, c.mode), c.expected);
    }
    EXPECT_EQ(cli_runtime::turn_args(RuntimeKind::ClaudeCode, "opus", std::nullopt, false, std::nullopt).size(), 11u);
}

TEST_F(TurnArgs, GrokModelsNamesAndSwitches) {
    auto grok45 = grok_cli_launch_args("grok-4.5", "do it");
    ASSERT_EQ(grok45.size(), 11u);
    EXPECT_EQ(grok45[8], "grok-4.5");
    EXPECT_EQ(grok45[10], velmarr_identity_pin("Grok CLI", "grok-4.5"));
    for (const char* model : {"grok-4.6", "grok-cli", "", "GROK-4.5"}) {
        SCOPED_TRACE(model);
        auto args = grok_cli_launch_args(model, "p");
        ASSERT_EQ(args.size(), 13u);
        EXPECT_EQ(Args(args.begin(), args.begin() + 9),
                  (Args{"-p", "p", "--output-format", "plain", "--permission-mode", "bypassPermissions",
                        "--no-subagents", "--model", "grok-4.6"}));
        EXPECT_EQ(Args(args.end() - 2, args.end()), (Args{"--max-turns", "240"}));
    }

    for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"claude-opus-5", "opus"}, {"claude-fable-5", "fable"}, {"claude-sonnet-5", "sonnet"},
             {"claude-haiku-4-5", "haiku"}, {"Claude-Opus-5", "Claude-Opus-5"}, {"gpt-5.6-ziz", "gpt-5.6-ziz"}}) {
        EXPECT_EQ(cli_model(id), name);
    }

    struct Switch {
        std::optional<std::string> value;
        bool on;
    };
    for (const Switch& s : std::vector<Switch>{{" yes\n", true}, {"1", true}, {"true", true}, {"YES", false},
                                               {"on", false}, {"2", false}, {"\xff", false}, {std::nullopt, false}}) {
        SCOPED_TRACE(s.value.value_or("<unset>"));
        if (s.value) {
            m_env.set("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY", *s.value);
        } else {
            m_env.unset("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY");
        }
        EXPECT_EQ(cli_runtime::ThreadPolicy::active(), s.on);
    }

    EXPECT_EQ(cli_runtime::with_codex_project_doc_max_bytes({"a", "b"}, 9), (Args{"a", "b"}));
    EXPECT_EQ(cli_runtime::with_codex_project_doc_max_bytes(
                  {"-c", "project_doc_max_bytes=0", "-c", "project_doc_max_bytes=0"}, 700),
              (Args{"-c", "project_doc_max_bytes=700", "-c", "project_doc_max_bytes=0"}));
}

TEST_F(TurnArgs, PhoneRunArgumentsAndSessionIds) {
    const std::string id = "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
    struct Row {
        std::string id;
        bool valid;
    };
    for (const Row& row : std::vector<Row>{{id, true},
                                           {"{" + id + "}", false},
                                           {id + " ", false},
                                           {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b0", false},
                                           {"0199a1b2c3d47e5f8a9b0c1d2e3f4a5b", false},
                                           {"", false}}) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(cli_runtime::valid_native_session_id(row.id), row.valid);
    }
    EXPECT_EQ(cli_runtime::paired_agent_turn_args_with(id, "sys", true),
              (Args{"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                    "--thinking-display", "summarized", "--append-system-prompt", "sys", "--resume", id}));
    EXPECT_EQ(cli_runtime::paired_agent_turn_args_with("bad", "sys", false),
              (Args{"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                    "--append-system-prompt", "sys"}));
    EXPECT_EQ(cli_runtime::paired_codex_turn_args(id, std::string("say \"hi\"\\\n\x7f")),
              (Args{"exec", "resume", "--json", "--skip-git-repo-check", "-c",
                    R"(developer_instructions="say \"hi\"\\\n\u007F")", id, "-"}));
    EXPECT_EQ(cli_runtime::paired_codex_turn_args(std::nullopt, std::nullopt),
              (Args{"exec", "--json", "--skip-git-repo-check", "-"}));
    EXPECT_EQ(cli_runtime::paired_agent_working_directory("/base", std::string("rel/dir")), fs::path("/base/TALIX OS"));
    EXPECT_EQ(cli_runtime::paired_agent_working_directory("/base", std::string("/abs")), fs::path("/abs"));
}

TEST(CodexIdentityFile, WritesOnlyWhenChangedAndRefusesLinksAtOpen) {
    auto dir = test::TempDir::create("velmarr-agents-md");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    auto identity = cli_runtime::codex_identity_for_surface(false, "PIN");
    ASSERT_TRUE(identity.has_value());
    const std::string expected =
        "PIN\n\nThis file is maintained by TALIX OS and rewritten before every Codex turn on the Velmarr page. It is "
        "not meant to be hand-edited.\n";
    EXPECT_EQ(identity->first, expected);
    EXPECT_EQ(identity->second, expected.size() + 512);
    EXPECT_FALSE(cli_runtime::codex_identity_for_surface(true, "PIN").has_value());

    const fs::path agents = dir->path() / "AGENTS.md";
    EXPECT_EQ(cli_runtime::write_codex_identity_agents_md(dir->path(), expected), true);
    EXPECT_EQ(cli_runtime::write_codex_identity_agents_md(dir->path(), expected), false);
    std::ofstream(agents) << expected << "hand edit, longer than the content\n";
    EXPECT_EQ(cli_runtime::write_codex_identity_agents_md(dir->path(), expected), true);
    EXPECT_EQ(*files::read_file(agents), expected);

    // A link is refused even when its target already holds the content, and
    // the target is left alone.
    const fs::path target = dir->path() / "target.md";
    std::ofstream(target) << expected;
    fs::remove(agents);
    fs::create_symlink(target, agents);
    auto refused = cli_runtime::write_codex_identity_agents_md(dir->path(), "other");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "AGENTS.md in the Velmarr launch directory is a symlink; refusing to write through it");
    EXPECT_EQ(*files::read_file(target), expected);
    fs::remove(agents);
    fs::create_symlink(dir->path() / "dangling.md", agents);
    EXPECT_FALSE(cli_runtime::write_codex_identity_agents_md(dir->path(), "other").has_value());
    EXPECT_FALSE(fs::exists(dir->path() / "dangling.md"));
}

TEST(TurnCommand, StandInToolReceivesTheArgumentsAndEnvironment) {
    auto dir = test::TempDir::create("velmarr-turn-command");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    test::ScopedEnv env;
    env.unset("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY");
    env.unset("TALIX_CONTEXT_COMPRESSION_URL");
    const fs::path bin = dir->path() / "bin";
    fs::create_directories(bin);
    // Prints each argument on its own line, then the two variables and the
    // working folder.
    const std::string script =
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
        "printf 'session=%s\\njobs=%s\\ncwd=%s\\n' \"$TALIX_SESSION_ID\" \"$TALIX_JOB_DIR\" \"$(pwd)\"\n";
    for (const char* name : {"codex", "claude"}) {
        std::ofstream(bin / name) << script;
        ::chmod((bin / name).c_str(), 0755);
    }
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.unset("TALIX_VELMARR_CODEX_BIN");
    env.unset("TALIX_VELMARR_CLAUDE_BIN");
    env.set("HOME", dir->path().string());

    auto jobs = jobs_dir_for_session(dir->path() / "runtime", "session-1");
    ASSERT_TRUE(jobs.has_value()) << jobs.error();
    for (const char* sub : {"requests", "acks", "logs"}) EXPECT_TRUE(fs::is_directory(*jobs / sub));
    EXPECT_FALSE(jobs_dir_for_session(dir->path() / "runtime", "../escape").has_value());

    struct Case {
        std::string name;
        RuntimeKind kind;
        std::optional<LaunchMode> mode;
        std::string model;
        Args args;
    };
    const std::vector<Case> cases = {
        {"codex governed with identity", RuntimeKind::Codex, LaunchMode::Workspace, "gpt-5.6-terra",
         {"exec", "--json", "--ephemeral", "--skip-git-repo-check", "-m", "gpt-5.6-terra", "--ignore-user-config",
          "--ignore-rules", "-c", "project_doc_max_bytes=4096", "-c", R"(cli_auth_credentials_store="file")", "-c",
          "project_root_markers=[]", "-c", R"(approval_policy="never")", "--sandbox", "workspace-write", "-"}},
        {"claude ungoverned", RuntimeKind::ClaudeCode, std::nullopt, "claude-sonnet-5",
         {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
          "--dangerously-skip-permissions", "--model", "sonnet", "--append-system-prompt",
          velmarr_identity_pin("Claude Code", "sonnet"), "--no-session-persistence"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = build_turn_command(c.kind, c.model, dir->path(), "session-1", *jobs, c.mode, true, 4096);
        ASSERT_TRUE(command.has_value()) << command.error();
        process::CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto ran = process::run_captured(command->set_stdin(process::Stdio::null()), limits);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        Args expected = c.args;
        expected.push_back("session=session-1");
        expected.push_back("jobs=" + jobs->string());
        expected.push_back("cwd=" + fs::canonical(dir->path()).string());
        Args lines;
        std::string line;
        std::istringstream in(ran->stdout_bytes);
        std::string joined;
        // Arguments may hold line feeds (the identity pin does not), so one
        // line per argument holds here.
        while (std::getline(in, line)) lines.push_back(line);
        EXPECT_EQ(lines, expected);
    }

    fs::remove(bin / "codex");
    auto missing = build_turn_command(RuntimeKind::Codex, "gpt-5.6-ziz", dir->path(), "s", *jobs, std::nullopt, false, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "codex CLI is not installed or not on PATH.");
}

TEST(SessionCommand, JobFolderWorkingFolderAndWhereThePromptGoes) {
    auto dir = test::TempDir::create("velmarr-session-command");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    test::ScopedEnv env;
    env.unset("TALIX_VELMARR_NATIVE_THREAD_CONTINUITY");
    env.unset("TALIX_CONTEXT_COMPRESSION_URL");
    for (const char* name : {"TALIX_VELMARR_CODEX_BIN", "TALIX_VELMARR_CLAUDE_BIN", "TALIX_GROK_BIN"}) env.unset(name);
    const fs::path bin = dir->path() / "bin";
    fs::create_directories(bin);
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.set("HOME", dir->path().string());
    const fs::path state = dir->path() / "state";
    const fs::path project = dir->path() / "project";
    fs::create_directories(project);

    // Nothing installed: the job folder is still made first.
    auto missing = build_session_command_for_prompt(RuntimeKind::GrokCli, "grok-4.5", std::nullopt, "s1", state, "hi");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "grok-cli CLI is not installed or not on PATH.");
    EXPECT_TRUE(fs::is_directory(state / "jobs" / "s1" / "requests"));
    auto no_claude = build_session_command_for_prompt(RuntimeKind::ClaudeCode, "claude-fable-5", project, "s1", state, "");
    ASSERT_FALSE(no_claude.has_value());
    EXPECT_EQ(no_claude.error(), "claude-code CLI is not installed or not on PATH.");
    auto bad_id = build_session_command_for_prompt(RuntimeKind::Codex, "gpt-5.6-ziz", project, "../s", state, "");
    ASSERT_FALSE(bad_id.has_value());
    EXPECT_EQ(bad_id.error(), "Velmarr session id cannot name a folder.");

    const std::string script =
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
        "printf 'session=%s\\njobs=%s\\ncwd=%s\\n' \"$TALIX_SESSION_ID\" \"$TALIX_JOB_DIR\" \"$(pwd)\"\n";
    for (const char* name : {"codex", "grok"}) {
        std::ofstream(bin / name) << script;
        ::chmod((bin / name).c_str(), 0755);
    }
    struct Case {
        std::string name;
        RuntimeKind kind;
        std::string model;
        std::optional<fs::path> local;
        Args args;  // the arguments' first lines
        fs::path cwd;
    };
    Args grok = grok_cli_launch_args("grok-4.5", "the prompt");
    const std::vector<Case> cases = {
        {"grok in the project, prompt in its arguments", RuntimeKind::GrokCli, "grok-4.5", project, grok, project},
        {"codex without a local folder works in the state folder", RuntimeKind::Codex, "gpt-5.6-ziz", std::nullopt,
         cli_runtime::turn_args(RuntimeKind::Codex, "gpt-5.6-ziz", std::nullopt, false, std::nullopt), state},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = build_session_command_for_prompt(c.kind, c.model, c.local, "s2", state, "the prompt");
        ASSERT_TRUE(command.has_value()) << command.error();
        process::CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto ran = process::run_captured(command->set_stdin(process::Stdio::null()), limits);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        Args expected = c.args;
        expected.push_back("session=s2");
        expected.push_back("jobs=" + (state / "jobs" / "s2").string());
        expected.push_back("cwd=" + fs::canonical(c.cwd).string());
        Args lines;
        std::string line;
        std::istringstream in(ran->stdout_bytes);
        while (std::getline(in, line)) lines.push_back(line);
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace cli_runtime_test
}  // namespace talix::velmarr
