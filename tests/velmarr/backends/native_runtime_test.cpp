// The pieces of a native runtime turn: the instruction and transcript, the
// child's command for each runtime (run here as a stand-in tool started
// directly), its output read into deltas, and the sentences of failures.
#include "velmarr/backends/commands/native_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "process/child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::velmarr {
namespace native_runtime_test {

namespace fs = std::filesystem;

TEST(NativeInstruction, LastNonBlankUserMessageAndTheTranscriptBeforeIt) {
    const std::vector<VelmarrNativeMessage> messages = {
        {"system", "ignored"}, {"user", " first "}, {"assistant", "reply\n"}, {"tool", "ignored too"},
        {"user", " second question "}, {"user", "   "}, {"assistant", "after"}};
    const auto read = native_instruction(messages);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->instruction, "second question");
    EXPECT_EQ(read->transcript, "user: first\n\nassistant: reply");

    for (const auto& none : std::vector<std::vector<VelmarrNativeMessage>>{
             {}, {{"assistant", "hi"}}, {{"user", " \n"}, {"system", "x"}}}) {
        const auto refused = native_instruction(none);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Velmarr needs a message to answer.");
    }
    EXPECT_EQ(native_runtime_kind("Codex").error(),
              "native_runtime_user_error:Velmarr does not recognize the selected runtime. Choose Provider, Codex, "
              "Claude Code, Grok CLI, or Dizido.");
    EXPECT_EQ(native_runtime_kind("dizido").value(), RuntimeDiscoveryKind::Dizido);
}

TEST(NativeRuntimeWording, FirstRuleThatApplies) {
    struct Case {
        std::string runtime;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"codex", "native_runtime_user_error:  Codex is installed but not signed in. ",
         "Codex is installed but not signed in."},
        {"codex", "native_runtime_user_error:", ""},  // 26 characters: the empty rest
        {"codex", "resource_pressure: memory is low ", "Queued for resources \u2014 memory is low"},
        {"grok-cli", "account_authority_denied: x",
         "Velmarr needs a valid Corvantis account session. Open Settings \u2192 Account to check the connection and "
         "sign in again. Your runtime sign-in is separate."},
        {"claude-code", "Error: RATE LIMIT exceeded",
         "Claude Code has reached a usage or rate limit. Check that runtime's allowance in the model selector, wait "
         "for its reset, or choose another connected runtime."},
        {"codex", "Not logged in", "Codex sign-in is missing or expired. Open Settings \u2192 Velmarr, reconnect this "
                                   "runtime, then Recheck."},
        {"codex", "model gpt-x not found", "The selected Codex model is unavailable. Refresh the model catalog and "
                                           "choose a model available to this runtime."},
        {"dizido", "sh: no such file", "TALIX could not find or launch Dizido. Open Settings \u2192 Velmarr to check "
                                       "installation and runtime setup."},
        {"grok-cli", "error: unexpected argument '--x'",
         "The installed Grok CLI CLI does not support this launch command. Update the runtime and TALIX OS, then "
         "Recheck in Settings \u2192 Velmarr."},
        {"codex", "Selected runtime returned an empty response.",
         "Velmarr's Codex runtime returned no result. Run `codex login status`, retry once, then verify the runtime "
         "connection."},
        {"claude-code", "it exited before the end",
         "Velmarr's Claude Code runtime exited before returning a result. Run `claude auth status`, verify the "
         "runtime sign-in and retry."},
        {"other", "boom", "Velmarr's selected runtime could not start or finish the task. Run `claude auth status`, "
                          "verify the runtime CLI and retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(native_runtime_error_message(c.runtime, c.text), c.expected);
    }
}

TEST(NativeRuntimeWording, FailedProcessNamesItsCause) {
    EXPECT_EQ(native_turn_failure_message("codex", "exit status: 1", "", " \n\r\n \n"),
              "Velmarr's Codex runtime stopped (exit status: 1) and printed nothing. Retry or choose another runtime; "
              "Corvantis account status is checked separately in Settings \u2192 Account.");
    const std::string long_line(200, 'x');
    EXPECT_EQ(native_turn_failure_message("codex", "exit status: 2", "", "---\n" + long_line + "\n"),
              "Velmarr's Codex runtime stopped (exit status: 2): " + std::string(180, 'x') +
                  "\u2026. Retry or choose another runtime; Corvantis account status is checked separately in "
                  "Settings \u2192 Account.");
    EXPECT_EQ(native_turn_failure_message("grok-cli", "signal: 9", "Ошибка сети...", "later"),
              "Velmarr's Grok CLI runtime stopped (signal: 9): Ошибка сети. Retry or choose another runtime; "
              "Corvantis account status is checked separately in Settings \u2192 Account.");
    // A recognised cause is worded by its rule, whatever the exit says.
    EXPECT_EQ(native_turn_failure_message("codex", "exit status: 0", "", "You've hit your usage limit"),
              "Codex has reached a usage or rate limit. Check that runtime's allowance in the model selector, wait "
              "for its reset, or choose another connected runtime.");
}

class NativeRuntimeRun : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("velmarr-native-runtime");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        fs::create_directories(bin());
        fs::create_directories(work());
        m_env.set("PATH", bin().string());
        m_env.set("HOME", m_dir->path().string());
        for (const char* name : {"TALIX_VELMARR_CLAUDE_BIN", "TALIX_VELMARR_CODEX_BIN", "TALIX_GROK_BIN",
                                 "TALIX_DIZIDO_BIN", "TALIX_VELMARR_NATIVE_THREAD_CONTINUITY",
                                 "TALIX_CONTEXT_COMPRESSION_URL"}) {
            m_env.unset(name);
        }
    }
    fs::path bin() const { return m_dir->path() / "bin"; }
    fs::path work() const { return m_dir->path() / "work"; }
    void tool(const std::string& name, const std::string& body) {
        std::ofstream(bin() / name) << "#!/bin/sh\n" << body << "\n";
        ::chmod((bin() / name).c_str(), 0755);
    }

    // Starts the command with piped streams, writes `input` when the prompt
    // goes to standard input, and reads the output into deltas.
    NativeRuntimeOutput run(NativeRuntimeCommand& built, const std::string& input, std::vector<std::string>& deltas) {
        built.command.set_stdin(process::Stdio::pipe())
            .set_stdout(process::Stdio::pipe())
            .set_stderr(process::Stdio::null());
        auto child = built.command.spawn();
        EXPECT_TRUE(child) << child.error();
        if (!child) return {};
        {
            UniqueFd in = child->take_stdin();
            if (built.prompt_on_stdin) EXPECT_EQ(::write(in.get(), input.data(), input.size()),
                                                 static_cast<ssize_t>(input.size()));
        }
        auto out = read_native_runtime_output(built.kind, child->take_stdout(), "conv-1", work(),
                                              [&](std::string_view piece) { deltas.emplace_back(piece); });
        EXPECT_TRUE(child->wait());
        return out;
    }

    std::optional<test::TempDir> m_dir;
    test::ScopedEnv m_env;
};

TEST_F(NativeRuntimeRun, ClaudeStreamsDeltasAndGrokAnswersOnce) {
    // Claude Code: the prompt arrives on standard input; its partial
    // messages become deltas as they stream.
    tool("claude",
         "/bin/cat > \"$0.stdin\"\n"
         R"(echo '{"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":"Hel"}}}')"
         "\n"
         R"(echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"lo"}}}')"
         "\n"
         R"(echo '{"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"Hello"}]}}')");
    auto claude = build_native_runtime_command(RuntimeDiscoveryKind::ClaudeCode, std::string("claude-sonnet-5"),
                                               "the prompt", work(), "conv-1", {"", true, true});
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_TRUE(claude->prompt_on_stdin);
    std::vector<std::string> deltas;
    const auto out = run(*claude, "the prompt", deltas);
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(out.answer, "Hello");
    EXPECT_EQ(files::read_file(bin() / "claude.stdin").value_or(""), "the prompt");
    EXPECT_TRUE(fs::is_directory(work() / "jobs" / "conv-1" / "requests"));

    // Grok CLI: the prompt in its arguments, the answer whole and trimmed.
    tool("grok", "printf '%s|' \"$@\" > \"$0.args\"; printf '\\n  the answer \\n'");
    auto grok = build_native_runtime_command(RuntimeDiscoveryKind::GrokCli, std::string("grok-4.5"), "ask this",
                                             work(), "conv-1", {"", true, true});
    ASSERT_TRUE(grok) << grok.error();
    EXPECT_FALSE(grok->prompt_on_stdin);
    deltas.clear();
    EXPECT_EQ(run(*grok, "", deltas).answer, "the answer");
    EXPECT_EQ(deltas, (std::vector<std::string>{"the answer"}));
    const std::string args = files::read_file(bin() / "grok.args").value_or("");
    EXPECT_NE(args.find("ask this|"), std::string::npos) << args;

    // Dizido: "-z" and the prompt; an empty answer is still one delta.
    tool("dizido", "printf '%s|' \"$@\" > \"$0.args\"");
    auto dizido = build_native_runtime_command(RuntimeDiscoveryKind::Dizido, std::nullopt, "hi there", work(),
                                               "conv-1", {"", true, true});
    ASSERT_TRUE(dizido) << dizido.error();
    deltas.clear();
    EXPECT_EQ(run(*dizido, "", deltas).answer, "");
    EXPECT_EQ(deltas, (std::vector<std::string>{""}));
    EXPECT_EQ(files::read_file(bin() / "dizido.args").value_or(""), "-z|hi there|");
}

TEST_F(NativeRuntimeRun, RefusalsBeforeAnythingStarts) {
    tool("codex", "exit 0");
    struct Case {
        std::string name;
        RuntimeDiscoveryKind kind;
        std::optional<std::string> model;
        std::string conversation;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"conversation id with a slash", RuntimeDiscoveryKind::Codex, "gpt-5.6-ziz", "../x",
         "Velmarr conversation id cannot name a folder."},
        {"conversation id '..'", RuntimeDiscoveryKind::Codex, "gpt-5.6-ziz", "..",
         "Velmarr conversation id cannot name a folder."},
        {"no model", RuntimeDiscoveryKind::Codex, std::nullopt, "c", "Choose an explicit Velmarr model before sending."},
        {"a model of another runtime", RuntimeDiscoveryKind::Codex, "claude-fable-5", "c",
         "The selected model was not listed by this runtime. Refresh the model catalog."},
        {"claude not installed", RuntimeDiscoveryKind::ClaudeCode, "claude-fable-5", "c",
         "claude-code CLI is not installed or not on PATH."},
        {"grok not installed", RuntimeDiscoveryKind::GrokCli, "grok-4.5", "c",
         "native_runtime_user_error:Grok CLI is not installed or not on PATH. Install the official CLI, then run "
         "`grok models` to verify it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = build_native_runtime_command(c.kind, c.model, "p", work(), c.conversation, {"", false, false});
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.expected);
    }
    EXPECT_FALSE(fs::exists(work() / "AGENTS.md")) << "nothing written for a refused conversation id";

    // Codex writes its identity file, refusing a link there.
    fs::create_symlink(m_dir->path() / "elsewhere.md", work() / "AGENTS.md");
    auto linked = build_native_runtime_command(RuntimeDiscoveryKind::Codex, std::string("gpt-5.6-ziz"), "p", work(),
                                               "c", {"", true, true});
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with(
        "native_runtime_user_error:Could not write the TALIX identity file for Codex: "))
        << linked.error();
    fs::remove(work() / "AGENTS.md");
    auto codex = build_native_runtime_command(RuntimeDiscoveryKind::Codex, std::string("gpt-5.6-ziz"), "p", work(),
                                              "c", {"", true, true});
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_NE(files::read_file(work() / "AGENTS.md").value_or("").find("maintained by TALIX OS"), std::string::npos);
}

}  // namespace native_runtime_test
}  // namespace talix::velmarr
