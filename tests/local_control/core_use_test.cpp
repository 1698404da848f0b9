// "core.use" over the socket with the stand-in coding-agent tools: a client
// that goes away while the runtime is discovered cancels the choice, and no
// selection change is announced.
#include <gtest/gtest.h>

#include "local_control/local_control.h"
#include "ruvek/runtime_provider/core_selection.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/runtime_provider/runtime_verification.h"
#include "ruvek/runtime_provider/workspace_fixture.h"
#include "support/build_tree.h"
#include "support/child_process.h"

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
    auto database = db();
    auto chosen = database.query_one("SELECT runtime_id FROM core_runtime_selection WHERE account_ref='account.7'",
                                     [](const storage::Statement& s) { return s.column_optional_text(0); });
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_FALSE(*chosen && **chosen) << (*chosen)->value_or("");
}

}  // namespace core_use_test
}  // namespace talix::local_control::test
