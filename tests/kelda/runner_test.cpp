// The setup tool runner against stub tools: python3 programs that print,
// exit, die by a signal or leave a background process holding the pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "kelda/runner.h"
#include "ruvek/local_engine/local_engine.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::kelda::runner_test {

using Outcome = KeldaCheck::Outcome;

class KeldaRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("kelda-runner");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto config = m_dir->write_file("config-codex.json", "{}");
        ASSERT_TRUE(config) << config.error();
        m_config = *config;
    }

    std::filesystem::path stub(std::string_view name, std::string_view body) {
        auto path = m_dir->write_file(name, std::string("import os, sys, time\n") + std::string(body), 0700);
        EXPECT_TRUE(path) << path.error();
        return path ? *path : std::filesystem::path();
    }

    std::optional<test::TempDir> m_dir;
    std::filesystem::path m_config;
};

TEST_F(KeldaRunnerTest, CheckMapsExitStatusesAndRedactsFailures) {
    struct Case {
        std::string_view name;
        std::string_view body;
        Outcome outcome;
        std::string_view message_has;
        std::string_view message_lacks;
    };
    const std::string key = "talix_node_" + std::string(43, 'A');
    const std::string key_body = "print('config uses " + key + "')\nsys.exit(1)\n";
    const Case cases[] = {
        {"exit0.py", "sys.exit(0)\n", Outcome::Verified, "", ""},
        {"exit4.py", "sys.exit(4)\n", Outcome::Rejected, "", ""},
        {"exit5.py", "sys.exit(5)\n", Outcome::Unconfigured, "", ""},
        {"exit1.py", "print('broken', file=sys.stderr)\nsys.exit(1)\n", Outcome::Failed,
         "KELDA tool failed (exit exit status: 1): broken", ""},
        {"exit3.py", "print('three')\nsys.exit(3)\n", Outcome::Failed, "KELDA tool failed (exit exit status: 3): ",
         ""},
        {"signal9.py", "os.kill(os.getpid(), 9)\n", Outcome::Failed, "(exit signal: 9 (SIGKILL)): ", ""},
        {"key.py", key_body, Outcome::Failed, "config uses [redacted]", "talix_node_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = kelda_check(stub(c.name, c.body), m_config, "kelda.codex.this-computer");
        EXPECT_EQ(check.outcome, c.outcome) << check.message;
        if (!c.message_has.empty()) {
            EXPECT_NE(check.message.find(c.message_has), std::string::npos) << check.message;
        }
        if (!c.message_lacks.empty()) {
            EXPECT_EQ(check.message.find(c.message_lacks), std::string::npos) << check.message;
        }
    }
}

TEST_F(KeldaRunnerTest, CheckStartsNothingWithoutConfigurationOrTimeLeft) {
    const auto marker = m_dir->path() / "started";
    const auto tool = stub("marker.py", "open(" + std::string("'") + marker.string() + "', 'w').close()\n");
    EXPECT_EQ(kelda_check(tool, m_dir->path() / "missing.json", "a").outcome, Outcome::Unconfigured);
    {
        ScopedKeldaDeadline past(Clock::now() - std::chrono::seconds(1));
        const auto check = kelda_check(tool, m_config, "a");
        EXPECT_EQ(check.outcome, Outcome::Failed);
        EXPECT_EQ(check.message, DEADLINE_EXPIRED);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(kelda_deadline().has_value());
}

TEST_F(KeldaRunnerTest, CaptureKeepsTheFirst64KibOfAMegabyte) {
    auto command = kelda_check_command(stub("mega.py", "sys.stdout.write('x' * 1000000)\nsys.stderr.write('e')\n"),
                                       m_config, "a");
    auto run = run_kelda_child(std::move(command), CHECK_LIMIT_SECONDS);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->stdout_bytes, std::string(CAPTURE_CAP, 'x'));
    EXPECT_EQ(run->stderr_bytes, "e");
}

// A tool that exits but leaves a descendant holding its output pipe is ended
// at the shared deadline, and the descendant goes with its group.
TEST_F(KeldaRunnerTest, SharedDeadlineEndsARunAndItsBackgroundProcess) {
    const auto pid_file = m_dir->path() / "sleeper.pid";
    const auto tool = stub("holder.py",
                           "import subprocess\n"
                           "p = subprocess.Popen(['sleep', '600'])\n"
                           "open('" + pid_file.string() + "', 'w').write(str(p.pid))\n"
                           "sys.exit(0)\n");
    KeldaCheck check;
    {
        ScopedKeldaDeadline soon(Clock::now() + std::chrono::seconds(2));
        check = kelda_check(tool, m_config, "a");
    }
    EXPECT_EQ(check.outcome, Outcome::Failed);
    EXPECT_EQ(check.message, "KELDA tool timed out after 20 seconds");
    std::ifstream in(pid_file);
    pid_t sleeper = 0;
    in >> sleeper;
    ASSERT_GT(sleeper, 0);
    // The group was sent SIGKILL; wait for the orphan to be reaped by init.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::ifstream stat_file("/proc/" + std::to_string(sleeper) + "/stat");
        std::string pid_text, comm, state;
        gone = !(stat_file >> pid_text >> comm >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "sleep 600 outlived the run";
}

TEST_F(KeldaRunnerTest, CommandLinesCarryTheKeyOnlyInTheEnvironment) {
    test::ScopedEnv env;
    env.set("TALIX_BRAIN_KEY", "talix_node_desktop");
    env.set("TALIX_BRAIN_URL", "http://127.0.0.1:1/");
    const std::filesystem::path tool = "/opt/t/talix_cli.py", home = "/home/u", config = "/home/u/c.json";
    const std::string key = "talix_node_" + std::string(43, 'k');

    auto with_key = kelda_init_command(tool, home, config, "codex", key);
    EXPECT_EQ(with_key.child_env_value("TALIX_BRAIN_KEY"), key);
    for (const auto& arg : with_key.arguments()) EXPECT_EQ(arg.find("talix_node_"), std::string::npos);
    EXPECT_EQ(with_key.arguments(),
              (std::vector<std::string>{tool.string(), "init", "--local", "--only", "codex", "--no-prompt"}));

    struct Case {
        std::string_view name;
        process::Command command;
        std::optional<std::string> home;
    };
    const Case cases[] = {
        {"init without key", kelda_init_command(tool, home, config, "codex", std::nullopt), "/home/u"},
        {"check", kelda_check_command(tool, config, "kelda.codex.x"), test::env_value("HOME")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.command.child_env_value("TALIX_BRAIN_KEY"), std::nullopt);
        EXPECT_EQ(c.command.child_env_value("TALIX_BRAIN_URL"), std::nullopt);
        EXPECT_EQ(c.command.child_env_value("TALIX_BRAIN_CONFIG"), config.string());
        EXPECT_EQ(c.command.child_env_value("PYTHONDONTWRITEBYTECODE"), "1");
        EXPECT_EQ(c.command.child_env_value("HOME"), c.home);
    }
    auto detect = kelda_detect_command(tool, home);
    EXPECT_EQ(detect.arguments(), (std::vector<std::string>{tool.string(), "detect", "--json"}));
    EXPECT_EQ(detect.child_env_value("HOME"), "/home/u");
}

TEST_F(KeldaRunnerTest, ToolPathRefusesLinksAndWritableFiles) {
    const auto resources = m_dir->path() / "resources";
    std::filesystem::create_directories(resources / "tools");
    const auto tool = resources / TOOL_RELATIVE_PATH;
    std::ofstream(tool) << "print()\n";
    ::chmod(tool.c_str(), 0755);
    auto found = kelda_cli_path(resources);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, tool);

    const auto source_tool = std::filesystem::path(test::in_source_tree(TOOL_RELATIVE_PATH)).lexically_normal();
    struct Case {
        std::string_view name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"group writable", [&] { ::chmod(tool.c_str(), 0775); }},
        {"other writable", [&] { ::chmod(tool.c_str(), 0757); }},
        {"symbolic link",
         [&] {
             std::filesystem::remove(tool);
             std::filesystem::create_symlink(source_tool, tool);
         }},
        {"folder", [&] {
             std::filesystem::remove(tool);
             std::filesystem::create_directory(tool);
         }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_FALSE(is_trusted_tool_file(tool));
        // A development build falls back to the source tree's own tool.
        auto fallback = kelda_cli_path(resources);
        ASSERT_TRUE(fallback) << fallback.error();
        EXPECT_EQ(std::filesystem::weakly_canonical(*fallback), std::filesystem::weakly_canonical(source_tool));
    }
    test::ScopedEnv env;
    env.set("APPDIR", resources.string());
    auto packaged = kelda_cli_path(resources);
    ASSERT_FALSE(packaged);
    EXPECT_EQ(packaged.error(), TOOL_MISSING);
}

// Regression: the tool was found only through the build-time source path, so
// an installed program said its setup tools were missing. It is installed
// into the program's resource folder (share/talix-os beside bin/), which the
// program looks up from where it runs; the build tree has the same layout.
TEST_F(KeldaRunnerTest, AnInstalledLayoutFindsTheToolInItsResourceFolder) {
    const auto prefix = m_dir->path() / "prefix";
    auto installed = test::run_command({"cmake", "--install", test::in_build_tree(""), "--prefix", prefix.string(),
                                        "--component", "talix_kelda_tool"},
                                       std::chrono::seconds(120));
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(installed->exit_code, 0) << installed->output;
    std::filesystem::create_directories(prefix / "bin");

    struct Case {
        std::string_view name;
        std::filesystem::path program_dir;
        std::filesystem::path resources;
    };
    const Case cases[] = {
        {"installed", prefix / "bin", prefix / "share" / "talix-os"},
        {"build tree", std::filesystem::path(test::in_build_tree("src")),
         std::filesystem::path(test::in_build_tree("share/talix-os"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resources = ruvek::local_engine::resource_dir_beside(c.program_dir);
        ASSERT_TRUE(resources);
        EXPECT_EQ(*resources, c.resources.lexically_normal());
        // An installed program never falls back to a build machine's path.
        test::ScopedEnv env;
        env.set("APPDIR", prefix.string());
        auto tool = kelda_cli_path(resources);
        ASSERT_TRUE(tool) << tool.error();
        EXPECT_EQ(*tool, *resources / TOOL_RELATIVE_PATH);
        const auto home = m_dir->path() / "home";
        std::filesystem::create_directories(home);
        auto detected = run_kelda_child(kelda_detect_command(*tool, home), 5);
        ASSERT_TRUE(detected) << detected.error();
        EXPECT_TRUE(detected->status.success());
        EXPECT_NE(detected->stdout_bytes.find("\"runtimes\""), std::string::npos);
    }
    EXPECT_EQ(ruvek::local_engine::resource_dir_beside(m_dir->path() / "nowhere" / "bin"), std::nullopt);
}

TEST(KeldaFailureSentence, KeepsFiveLinesRedactsAndCutsAt500Characters) {
    const std::string key = "talix_node_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
    const std::string digest(64, 'a');
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
    struct Case {
        std::string_view name;
        KeldaChildOutput output;
        std::string expected;
    };
    const Case cases[] = {
        {"last five lines, stderr first", {process::ExitStatus::exited(3), ten, "err"},
         "KELDA tool failed (exit exit status: 3): line 6 | line 7 | line 8 | line 9 | line 10"},
        {"stderr then stdout", {process::ExitStatus::exited(1), "out\n", "err\n"},
         "KELDA tool failed (exit exit status: 1): err |  | out"},
        {"secrets", {process::ExitStatus::exited(2), "key " + key + "\nAuthorization: Bearer abc.def/ghi\n" +
                                                     "digest " + digest + "\ntoken= xyz sk-proj-123 ok\n", ""},
         "KELDA tool failed (exit exit status: 2):  | key [redacted] | Authorization: [redacted] | digest "
         "[redacted] | [redacted] [redacted] ok"},
        {"39 characters stay", {process::ExitStatus::exited(1), std::string(39, 'b'), ""},
         "KELDA tool failed (exit exit status: 1):  | " + std::string(39, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kelda_child_failure(c.output), c.expected);
    }

    // 600 two-byte characters: cut to 500 characters, never inside one.
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
    const auto cut = kelda_child_failure({process::ExitStatus::exited(1), accents, ""});
    const std::string prefix = "KELDA tool failed (exit exit status: 1):  | ";
    ASSERT_TRUE(cut.starts_with(prefix));
    // 500 characters: the " | " of the prefix and 497 accents of two bytes.
    EXPECT_EQ(cut.size() - prefix.size(), 994u);
}

}  // namespace talix::kelda::runner_test
