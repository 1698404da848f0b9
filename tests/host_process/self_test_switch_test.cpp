// End to end: the built program started with "--self-test-host-process" from
// inside a synthetic AppImage folder. The package's python3 and sh are decoys
// that leave a marker file if they ever run.
#include <gtest/gtest.h>

#include "process/capture.h"
#include "process/command.h"
#include "process/test_support.h"
#include "support/build_tree.h"

#ifndef TALIX_OS_BINARY
#error "TALIX_OS_BINARY must name the built talix-os program"
#endif

namespace talix::process {
namespace self_test_switch_test {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* SWITCH = "--self-test-host-process";

enum class Tool { Good, Failing };

class SelfTestSwitchTest : public ::testing::Test {
protected:
    std::string pkg() const { return m_root / "squashfs-root"; }
    std::string marker() const { return m_root / "decoy-ran"; }
    std::string tool_env() const { return m_root / "tool-env"; }
    std::string tools_dir() const { return pkg() + "/usr/lib/TALIX OS/tools"; }

    void make_package(Tool tool) {
        const std::string decoy = "#!/bin/sh\necho decoy > '" + marker() + "'\necho ok\nexit 0\n";
        write_file(pkg() + "/usr/bin/python3", decoy, 0755);
        write_file(pkg() + "/usr/bin/sh", decoy, 0755);
        const std::string good =
            "env > '" + tool_env() + "'\n"
            "[ \"$1\" = help ] || exit 9\n"
            "echo 'usage: talix <command>'\n";
        const std::string failing = "printf 'talix broke \\377\\n' >&2\nexit 2\n";
        write_file(tools_dir() + "/talix", tool == Tool::Good ? good : failing, 0755);
        // A json module outside the package, for the import failure case.
        write_file(m_root / "evil/json.py", "import sys\nsys.stderr.write('bad json module\\n')\nsys.exit(5)\n");
    }

    // The program with a package environment like the AppImage runtime's.
    Command program() const {
        Command command(talix::test::in_build_tree(TALIX_OS_BINARY));
        command.env_clear()
            .env("APPDIR", pkg())
            .env("APPIMAGE", m_root / "TALIX_OS.AppImage")
            .env("PATH", pkg() + "/usr/bin:/usr/bin:/bin")
            .env("PYTHONHOME", pkg() + "/usr")
            .env("PYTHONPATH", pkg() + "/usr/lib/python3.11")
            .env("LD_LIBRARY_PATH", pkg() + "/usr/lib")
            .env("XDG_DATA_DIRS", pkg() + "/usr/share:/usr/share")
            .set_stdin(Stdio::null());
        return command;
    }

    static Result<CapturedOutput> run(const Command& command) {
        CaptureLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + 120s;
        return run_captured(command, limits);
    }

    TempDir m_root;
};

TEST_F(SelfTestSwitchTest, ReportsEachOutcomeWithItsSentence) {
    struct Case {
        const char* name;
        Tool tool;
        std::function<void(Command&)> adjust;
        int exit_code;
        std::string stdout_bytes;
        std::string stderr_bytes;
    };
    const std::string ok = "host-process-self-test: ok\n";
    const Case cases[] = {
        {"switch as an argument", Tool::Good, [](Command& c) { c.arg(SWITCH); }, 0, ok, ""},
        {"switch as the program path", Tool::Good, [](Command& c) { c.arg0(SWITCH); }, 0, ok, ""},
        {"switch among other arguments", Tool::Good,
         [](Command& c) { c.args({"--background", SWITCH, "--self-test-host-process=1"}); }, 0, ok, ""},
        {"no APPDIR", Tool::Good, [](Command& c) { c.env_remove("APPDIR").arg(SWITCH); }, 1, "",
         "host process self-test needs APPDIR\n"},
        {"packaged tool fails", Tool::Failing, [](Command& c) { c.arg(SWITCH); }, 1, "",
         "packaged talix help failed: talix broke \xEF\xBF\xBD\n\n"},
        {"host Python cannot import json", Tool::Good,
         [&](Command& c) { c.env("PYTHONPATH", pkg() + "/usr/lib:" + (m_root / "evil")).arg(SWITCH); }, 1, "",
         "host Python import failed: bad json module\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(pkg());
        std::filesystem::remove(tool_env());
        make_package(c.tool);
        Command command = program();
        c.adjust(command);
        auto result = run(command);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(result->timed_out);
        EXPECT_EQ(result->status, ExitStatus::exited(c.exit_code));
        EXPECT_EQ(result->stdout_bytes, c.stdout_bytes);
        EXPECT_EQ(result->stderr_bytes, c.stderr_bytes);
        EXPECT_FALSE(std::filesystem::exists(marker())) << "a package decoy ran";
    }
}

TEST_F(SelfTestSwitchTest, PackagedToolRunsUnderTheCleanedEnvironment) {
    make_package(Tool::Good);
    auto result = run(program().arg(SWITCH));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->status, ExitStatus::exited(0)) << result->stderr_bytes;

    auto env = read_file(tool_env());
    ASSERT_TRUE(env.has_value()) << "the packaged tool did not run";
    auto has_line = [&](const std::string& line) { return ("\n" + *env).find("\n" + line + "\n") != std::string::npos; };
    EXPECT_TRUE(has_line("TALIX_TOOLS_DIR=" + tools_dir())) << *env;
    EXPECT_TRUE(has_line("PYTHONDONTWRITEBYTECODE=1")) << *env;
    EXPECT_TRUE(has_line("PATH=/usr/bin:/bin")) << *env;
    EXPECT_TRUE(has_line("XDG_DATA_DIRS=/usr/share")) << *env;
    EXPECT_TRUE(has_line("APPDIR=" + pkg())) << *env;
    for (const char* gone : {"PYTHONHOME=", "PYTHONPATH=", "LD_LIBRARY_PATH="}) {
        EXPECT_EQ(("\n" + *env).find(std::string("\n") + gone), std::string::npos) << gone;
    }
}

TEST_F(SelfTestSwitchTest, OnlyTheExactArgumentStartsTheSelfTest) {
    make_package(Tool::Good);
    for (const char* near_miss : {"--self-test-host-process=1", "--self-test-host-processes",
                                  "--SELF-TEST-HOST-PROCESS", "-self-test-host-process", " --self-test-host-process"}) {
        SCOPED_TRACE(near_miss);
        std::filesystem::remove(tool_env());
        // The built-in model self-test switch sends a normal start down its
        // own short path, so no window is needed for this check. Its model
        // hub is a closed loopback port: it fails without reaching out.
        auto result = run(program()
                              .env("TALIX_TUMBLER_SELFTEST", "1")
                              .env("TALIX_OS_WORKSPACE_ROOT", m_root / "workspace")
                              .env("TALIX_MODEL_HUB_URL", "https://127.0.0.1:1")
                              .arg(near_miss));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->stdout_bytes.find("host-process-self-test"), std::string::npos);
        EXPECT_EQ(result->stderr_bytes.find("host process self-test"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(tool_env())) << "the launcher self-test ran";
        EXPECT_FALSE(result->status.success());
    }
}

}  // namespace self_test_switch_test
}  // namespace talix::process
