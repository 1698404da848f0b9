// A child killed between writing a replacement and renaming it over the
// file (the AGENTS.md refresh, a journal redaction) leaves the old file
// whole, and the next run completes the change.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/temp_dir.h"
#include "workspace/default_workspace.h"
#include "workspace/journal.h"

namespace talix::workspace {
namespace agents_crash_test {

namespace fs = std::filesystem;

class AgentsCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-agents-crash");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        fs::create_directory(m_home);
        ASSERT_TRUE(ensure_workspace_at(m_home));
    }

    std::string read(const fs::path& path) {
        auto text = talix::test::read_text_file(path);
        return text ? *text : "<" + text.error() + ">";
    }
    void write(const fs::path& path, std::string_view text) {
        auto written = m_dir->write_file(fs::relative(path, m_dir->path()).string(), text, 0644);
        ASSERT_TRUE(written) << written.error();
    }

    std::string helper() const { return talix::test::in_build_tree(TALIX_WORKSPACE_CRASH_HELPER); }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_home;
};

TEST_F(AgentsCrashTest, AKilledRefreshLeavesTheOldAgentsFileWhole) {
    const fs::path agents = m_home / "TALIX OS" / "AGENTS.md";
    const std::string old_text = "My notes\n\n" + std::string(AGENTS_BLOCK_START) + "\nold\n" +
                                 std::string(AGENTS_BLOCK_END) + "\nMore notes\n";
    write(agents, old_text);
    auto run = talix::test::run_to_failpoint({helper(), "agents", m_home.string()}, "workspace.agents_md_staged",
                                             failpoint::Action::exit);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(read(agents), old_text);

    auto report = ensure_workspace_at(m_home);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->refreshed.size(), 1u);
    EXPECT_EQ(read(agents), "My notes\n\n" + std::string(AGENTS_MANAGED_BLOCK) + "\nMore notes\n");
}

TEST_F(AgentsCrashTest, AKilledRedactionLeavesTheOldJournalWhole) {
    fs::create_directories(m_home / "TALIX OS" / "Projects" / "Alpha");
    ASSERT_TRUE(append_journal_entry(m_home, "Alpha", "one", "2026-01-01T00:00:00Z", "Codex", "agent", "secret"));
    ASSERT_TRUE(append_journal_entry(m_home, "Alpha", "two", "2026-01-02T00:00:00Z", "Codex", "agent", "kept"));
    const fs::path journal = m_home / "TALIX OS" / "Projects" / "Alpha" / "JOURNAL.md";
    const std::string before = read(journal);
    auto run = talix::test::run_to_failpoint({helper(), "redact", m_home.string(), "Alpha", "one", "[held]"},
                                             "workspace.journal_redact_staged", failpoint::Action::exit);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(read(journal), before);

    auto redacted = redact_journal_entry(m_home, "Alpha", "one", "[held]");
    ASSERT_TRUE(redacted && *redacted);
    const std::string after = read(journal);
    EXPECT_EQ(after.find("secret"), std::string::npos);
    EXPECT_NE(after.find("<!-- talix:one -->\n\n[held]\n\n<!-- talix:two -->"), std::string::npos) << after;
}

}  // namespace agents_crash_test
}  // namespace talix::workspace
