// A project's journal: where it is, and blanking one anchored entry through
// a private temporary file renamed over it, with the journal refused when it
// is a link, has another hard link or sits in a folder reached by a link.
#include "workspace/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talix::workspace {
namespace journal_test {

namespace fs = std::filesystem;

constexpr std::string_view JOURNAL =
    "# Journal\n"
    "\n"
    "<!-- talix:memory.journal.one -->\n"
    "## 2026-01-01, Codex\n"
    "\n"
    "Chose the blue supplier.\n"
    "\n"
    "<!-- talix:memory.journal.two -->\n"
    "## 2026-01-02, Codex\n"
    "\n"
    "Paid the deposit.\n";

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-journal");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        fs::create_directories(project("Alpha"));
    }

    fs::path project(std::string_view name) const { return m_home / "TALIX OS" / "Projects" / std::string(name); }

    void write(const fs::path& path, std::string_view text) {
        auto written = m_dir->write_file(fs::relative(path, m_dir->path()).string(), text, 0644);
        ASSERT_TRUE(written) << written.error();
    }

    std::string read(const fs::path& path) {
        auto text = talix::test::read_text_file(path);
        return text ? *text : "<" + text.error() + ">";
    }

    // Names in the project folder other than the journal: no temporary file
    // may stay behind.
    std::vector<std::string> leftovers(std::string_view name) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(project(name))) {
            if (entry.path().filename() != "JOURNAL.md") out.push_back(entry.path().filename().string());
        }
        return out;
    }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_home;
};

TEST_F(JournalTest, BlanksOneEntryAndKeepsEveryOtherByteWithAPrivateFile) {
    struct Case {
        std::string name;
        std::string key;
        std::string replacement;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"middle entry", "memory.journal.one", "  [held on the desktop as sensitive: marked sensitive by the owner]\n",
         "# Journal\n\n<!-- talix:memory.journal.one -->\n\n"
         "[held on the desktop as sensitive: marked sensitive by the owner]\n\n"
         "<!-- talix:memory.journal.two -->\n## 2026-01-02, Codex\n\nPaid the deposit.\n"},
        {"last entry", "memory.journal.two", "[gone]",
         "# Journal\n\n<!-- talix:memory.journal.one -->\n## 2026-01-01, Codex\n\nChose the blue supplier.\n\n"
         "<!-- talix:memory.journal.two -->\n\n[gone]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path journal = project("Alpha") / "JOURNAL.md";
        write(journal, JOURNAL);
        auto redacted = redact_journal_entry(m_home, "Alpha", c.key, c.replacement);
        ASSERT_TRUE(redacted) << redacted.error();
        EXPECT_TRUE(*redacted);
        EXPECT_EQ(read(journal), c.expected);
        struct stat info {};
        ASSERT_EQ(::stat(journal.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_TRUE(leftovers("Alpha").empty());
        // A second blanking of the same entry replaces the text again.
        auto again = redact_journal_entry(m_home, "Alpha", c.key, c.replacement);
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(*again);
        EXPECT_EQ(read(journal), c.expected);
    }
}

TEST_F(JournalTest, NothingToBlankLeavesTheFileAsItWas) {
    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no journal at all
        std::string key;
    };
    const std::vector<Case> cases = {
        {"no anchor for the key", std::string(JOURNAL), "memory.journal.three"},
        {"anchor without a line break after it", "# Journal\n\n<!-- talix:memory.journal.one -->", "memory.journal.one"},
        {"journal missing", std::nullopt, "memory.journal.one"},
        {"not UTF-8", std::string("<!-- talix:memory.journal.one -->\n\xff\xfe\n"), "memory.journal.one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path journal = project("Alpha") / "JOURNAL.md";
        fs::remove(journal);
        if (c.text) write(journal, *c.text);
        auto redacted = redact_journal_entry(m_home, "Alpha", c.key, "[x]");
        ASSERT_TRUE(redacted) << redacted.error();
        EXPECT_FALSE(*redacted);
        if (c.text) {
            EXPECT_EQ(read(journal), *c.text);
        }
        EXPECT_TRUE(leftovers("Alpha").empty());
    }
}

TEST_F(JournalTest, RefusesFoldersAndJournalsItMustNotRewrite) {
    const fs::path alpha_journal = project("Alpha") / "JOURNAL.md";
    write(alpha_journal, JOURNAL);
    // A project folder that is a link to a real one.
    fs::create_symlink(project("Alpha"), project("Linked"));
    // A journal that is a link to another project's journal.
    fs::create_directories(project("Beta"));
    fs::create_symlink(alpha_journal, project("Beta") / "JOURNAL.md");
    // A journal with a second hard link outside the project.
    fs::create_directories(project("Gamma"));
    write(project("Gamma") / "JOURNAL.md", JOURNAL);
    fs::create_hard_link(project("Gamma") / "JOURNAL.md", m_dir->path() / "copy.md");
    // A journal that is a folder.
    fs::create_directories(project("Delta") / "JOURNAL.md");

    struct Case {
        std::string folder;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"Missing", std::string(PROJECT_NOT_FOUND)},
        {"Linked", std::string(PROJECT_NOT_FOUND)},
        {"../Projects/Alpha", std::string(PROJECT_NOT_FOUND)},
        {"..", std::string(PROJECT_NOT_FOUND)},
        {"_template", std::string(PROJECT_NOT_FOUND)},
        {"", std::string(PROJECT_NOT_FOUND)},
        {"Al\npha", std::string(PROJECT_NOT_FOUND)},
        {"Beta", (project("Beta") / "JOURNAL.md").string() + " is not a regular file"},
        {"Gamma", (project("Gamma") / "JOURNAL.md").string() + " has other links; refusing to rewrite"},
        {"Delta", (project("Delta") / "JOURNAL.md").string() + " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto redacted = redact_journal_entry(m_home, c.folder, "memory.journal.one", "[x]");
        ASSERT_FALSE(redacted);
        EXPECT_EQ(redacted.error(), c.sentence);
    }
    EXPECT_EQ(read(alpha_journal), JOURNAL);
    EXPECT_EQ(read(m_dir->path() / "copy.md"), JOURNAL);
    EXPECT_TRUE(leftovers("Gamma").empty());
}

TEST_F(JournalTest, PathOfAProjectWithoutAJournalYet) {
    auto path = journal_path(m_home, "Alpha");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, project("Alpha") / "JOURNAL.md");
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> names = {
        {"Alpha", true},        {"Café ☕", true},      {std::string(120, 'a'), true}, {std::string(121, 'a'), false},
        {std::string(120, 'a') + "é", false}, {".hidden", false}, {"_template", false}, {"a/b", false},
        {"a\\b", false},        {"a\x7f", false},      {"a\xc2\x85", false},           {"", false},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_project_folder_name(c.name), c.valid);
    }
}

}  // namespace journal_test
}  // namespace talix::workspace
