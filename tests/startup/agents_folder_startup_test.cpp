// A whole production start-up prepares the agents' workspace folder in the
// home folder and says so on standard error under the "startup" context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dispatcher/state_registry.h"
#include "startup/production_steps.h"
#include "startup/startup_sequence.h"
#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_app.h"
#include "workspace/default_workspace.h"

namespace talix::startup {
namespace agents_folder_startup_test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    auto text = talix::test::read_text_file(path);
    return text ? *text : "<" + text.error() + ">";
}

TEST(AgentsFolderStartupTest, StartUpPreparesTheFolderAndReportsItOnStandardError) {
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    auto dir = talix::test::TempDir::create("talix-agents-startup");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path home = dir->path() / "home";
    fs::create_directory(home);
    talix::test::ScopedEnv env;
    env.set("TALIX_OS_WORKSPACE_ROOT", (dir->path() / "workspace").string());
    env.set("HOME", home.string());
    const ShellBindings shell{
        [] { return std::optional<fs::path>("/opt/talix-os/resources"); },
        [] { return Result<void>{}; },
        [](bool) {},
    };

    testing::TestApp app;
    dispatcher::StateRegistry states;
    ::testing::internal::CaptureStderr();
    const StartupOutcome outcome = run_startup_sequence(production_startup_steps(shell), app, states);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    testing::stop_started_workers();
    EXPECT_TRUE(outcome.finished);
    EXPECT_NE(lines.find("TALIX workspace (startup): created 10 and refreshed 0 item(s)\n"), std::string::npos)
        << lines;
    EXPECT_EQ(read_file(home / "TALIX OS" / "AGENTS.md"), std::string(workspace::AGENTS_MANAGED_BLOCK) + "\n");
    EXPECT_EQ(read_file(home / "TALIX OS" / "CLAUDE.md"), "@AGENTS.md\n");
}

}  // namespace agents_folder_startup_test
}  // namespace talix::startup
