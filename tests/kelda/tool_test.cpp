// The packaged setup tool itself, run as the desktop runs it: a temporary
// HOME, fake runtime executables on PATH, and the brain configuration and
// instruction files it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelda/connect.h"
#include "kelda/identity.h"
#include "kelda/runner.h"
#include "support/build_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::kelda::tool_test {

class KeldaToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("kelda-tool");
        ASSERT_TRUE(dir) << dir.error();
        m_home.emplace(std::move(*dir));
        for (auto name : {"grok", "cursor-agent", "codex"})
            ASSERT_TRUE(m_home->write_file(std::string("bin/") + name, "#!/bin/sh\nexit 0\n", 0755));
        m_env.set("HOME", home().string());
        m_env.set("PATH", (home() / "bin").string() + ":/usr/bin:/bin");
        auto tool = kelda_cli_path(std::nullopt);
        ASSERT_TRUE(tool) << tool.error();
        m_tool = *tool;
        ASSERT_TRUE(m_home->write_file(std::string(vault::LISTENER_URL_FILE), "http://127.0.0.1:9/\n", 0600));
    }
    const std::filesystem::path& home() const { return m_home->path(); }

    Result<KeldaChildOutput> init(std::string_view runtime, std::optional<std::string_view> key) {
        return run_kelda_init(m_tool, home(), vault::kelda_brain_config_path(home(), runtime), runtime, key);
    }

    static unsigned mode_of(const std::filesystem::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    std::optional<test::TempDir> m_home;
    test::ScopedEnv m_env;
    std::filesystem::path m_tool;
    const std::string m_key = "talix_node_" + std::string(43, 'Q');
};

TEST_F(KeldaToolTest, DetectReportsTheExecutablesFound) {
    auto run = run_kelda_child(kelda_detect_command(m_tool, home()), DETECT_LIMIT_SECONDS);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
    EXPECT_EQ(read_detection_report(run->stdout_bytes), (std::set<std::string>{"codex", "cursor", "grok"}));
}

TEST_F(KeldaToolTest, InitWritesAPrivateGrantAndReportsChanges) {
    auto first = init("codex", m_key);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->status.success()) << first->stderr_bytes;
    EXPECT_NE(first->stdout_bytes.find("1 configured"), std::string::npos) << first->stdout_bytes;
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(config.parent_path()), 0700u);
    auto text = test::read_text_file(config);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(m_key), std::string::npos);
    EXPECT_NE(text->find("http://127.0.0.1:9"), std::string::npos);

    // Without a key the tool keeps the grant in the file.
    auto again = init("codex", std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->stdout_bytes.find("1 already correct"), std::string::npos) << again->stdout_bytes;
    EXPECT_EQ(test::read_text_file(config).value_or(""), *text);
    auto refreshed = vault::refresh_existing_kelda_config(m_tool, home(), config, "codex");
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_FALSE(*refreshed);
}

TEST_F(KeldaToolTest, InitLeavesForeignInstructionsAndRefusesLinks) {
    ASSERT_TRUE(m_home->write_file(".grok/AGENTS.md", "my own rules\n"));
    auto grok = init("grok", m_key);
    ASSERT_TRUE(grok) << grok.error();
    EXPECT_NE(grok->stdout_bytes.find("1 configured"), std::string::npos);
    EXPECT_NE(grok->stdout_bytes.find("instructions left alone"), std::string::npos);
    EXPECT_EQ(test::read_text_file(home() / ".grok/AGENTS.md").value_or(""), "my own rules\n");

    auto cursor = init("cursor", m_key);
    ASSERT_TRUE(cursor) << cursor.error();
    EXPECT_NE(cursor->stdout_bytes.find("1 configured"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home() / ".cursor/rules/talix-brain.mdc"));

    // A link where the grant goes: the tool writes nothing through it.
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    std::filesystem::create_directories(config.parent_path());
    ASSERT_TRUE(m_home->write_file("elsewhere.json", "theirs"));
    std::filesystem::create_symlink(home() / "elsewhere.json", config);
    auto linked = init("codex", m_key);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->stdout_bytes.find("1 configured"), std::string::npos);
    EXPECT_EQ(vault::kelda_not_configured_message(linked, "Codex"),
              config.string() + " is a symbolic link");
    EXPECT_EQ(test::read_text_file(home() / "elsewhere.json").value_or(""), "theirs");

    auto claude = init("claude", m_key);
    ASSERT_TRUE(claude) << claude.error();
    EXPECT_EQ(vault::kelda_not_configured_message(claude, "Claude Code"),
              "Claude Code is not installed on this computer");
}

TEST_F(KeldaToolTest, CheckTellsUnconfiguredFromUnreachable) {
    const auto config = vault::kelda_brain_config_path(home(), "codex");
    ASSERT_TRUE(m_home->write_file(".config/talix-brain/config-codex.json", "{\"url\":\"http://127.0.0.1:9\"}"));
    EXPECT_EQ(kelda_check(m_tool, config, "kelda.codex.x").outcome, KeldaCheck::Outcome::Unconfigured);

    ASSERT_TRUE(init("codex", m_key));
    const auto check = kelda_check(m_tool, config, "kelda.codex.x");
    EXPECT_EQ(check.outcome, KeldaCheck::Outcome::Failed);
    EXPECT_TRUE(check.message.starts_with("KELDA tool failed (exit exit status: 3): ")) << check.message;
    EXPECT_EQ(check.message.find("talix_node_"), std::string::npos);
}

}  // namespace talix::kelda::tool_test
