// "core.use" over the socket with the stand-in coding-agent tools: a client
// that goes away while the runtime is discovered cancels the choice, and no
// selection change is announced.
#include <gtest/gtest.h>

#include "local_control/local_control.h"
#include "ruvek/runtime_provider/core_selection.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/runtime_provider/runtime_verification.h"
#include "ruvek/runtime_provider/workspace_fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::local_control::test {
namespace core_use_test {

class CoreUseOverTheSocket : public talix::test::RuntimeWorkspaceTest {
protected:
    void SetUp() override {
        RuntimeWorkspaceTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        m_runtime = m_dir->path() / "run";
        std::filesystem::create_directory(m_runtime);
        m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
        auto started = start(m_app);
        ASSERT_TRUE(started) << started.error();
    }
    void TearDown() override { stop(); }

    std::filesystem::path m_runtime;
    dispatcher::testing::TestApp m_app;
};

TEST_F(CoreUseOverTheSocket, AClientThatLeavesCancelsTheChoice) {
    auto ran = talix::test::run_command(
        {"python3", talix::test::in_source_tree("tests/local_control/control_client.py"),
         (m_runtime / "talix-os" / "control-v1.sock").string(), "--close-after-send"},
        std::chrono::seconds(30), std::nullopt, "{\"version\":1,\"action\":\"core.use\",\"runtime\":\"codex\"}\n");
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->output, "<closed by the client>\n");
    // The request's thread ends when the choice has given up; stop joins it.
    stop();
    EXPECT_EQ(calls("codex").find("exec"), std::string::npos) << calls("codex");
    for (const auto& event : m_app.events()) EXPECT_NE(event.name, "provider://selection-changed");
    // Nothing chosen: no row, or no table at all where the choice gave up
    // before the store was first written (on a slow machine).
    auto database = db();
    auto table = database.query_one(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'core_runtime_selection'",
        [](const storage::Statement&) { return 1; });
    ASSERT_TRUE(table) << table.error();
    if (!*table) return;
    auto chosen = database.query_one("SELECT runtime_id FROM core_runtime_selection WHERE account_ref='account.7'",
                                     [](const storage::Statement& s) { return s.column_optional_text(0); });
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_FALSE(*chosen && **chosen) << (*chosen)->value_or("");
}

// Regression: "talix core use --runtime claude" with Claude Code signed in
// by API key, or with its model service out of reach, answered "Runtime
// request failed … (the tool ended with exit code 1)". It says what failed
// and what to do.
TEST_F(CoreUseOverTheSocket, ARefusedChoiceSaysWhatFailedAndWhatToDo) {
    namespace rp = ruvek::runtime_provider;
    struct Case {
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        {"api-key", std::string(rp::CLAUDE_API_KEY_SIGN_IN)},
        {"signed-out", std::string(rp::CLAUDE_NOT_SIGNED_IN)},
        {"offline", "The live test of Claude Code did not pass: " + std::string(rp::CLAUDE_OFFLINE) +
                        " Claude Code said: \"API Error: Connection refused (ECONNREFUSED)\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        set_mode("claude", c.mode);
        auto ran = talix::test::run_command({TALIX_CLI_PROGRAM, "core", "use", "--runtime", "claude", "--json"},
                                            std::chrono::seconds(120), std::nullopt, std::string());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 1);
        const auto reply = json::parse_strict(ran->output);
        ASSERT_TRUE(reply && reply->is_object() && reply->contains("error")) << ran->output;
        EXPECT_EQ((*reply)["error"], c.error);
    }
}

// Regression: a successful "talix core use" on a terminal printed the
// whole catalog, 67 lines, among them "A successful inference is required
// before activation" for the tool that had just been proved.
TEST_F(CoreUseOverTheSocket, OnATerminalAChoiceSaysWhatHappenedInAFewLines) {
    struct Case {
        const char* line;
        const char* first;
    };
    const Case cases[] = {
        {" core use --runtime codex", "TALIX Core now runs on Codex with gpt-5.1-codex; a live answer proved it.\r\n"},
        {" core status", "TALIX Core runs on Codex with gpt-5.1-codex; a live answer proved it.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto ran = talix::test::run_command({"script", "-qec", std::string("'") + TALIX_CLI_PROGRAM + "'" + c.line, "/dev/null"},
                                            std::chrono::seconds(120), std::nullopt, std::string());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        EXPECT_TRUE(ran->output.starts_with(c.first)) << ran->output;
        EXPECT_EQ(ran->output.find("A successful inference"), std::string::npos) << ran->output;
        EXPECT_EQ(ran->output.find("unavailable"), std::string::npos) << ran->output;
        EXPECT_TRUE(ran->output.ends_with("talix core status --json lists every model.\r\n")) << ran->output;
    }
}

}  // namespace core_use_test
}  // namespace talix::local_control::test
