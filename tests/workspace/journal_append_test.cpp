// Appending entries to a project's journal: the header of an empty file, the
// separator, the marker and heading lines, escaping that keeps an entry from
// forging structure, the refusals, and appends racing a redaction of the
// same journal (every entry must survive; only the redacted one changes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "workspace/default_workspace.h"
#include "workspace/journal.h"

namespace talix::workspace {
namespace journal_append_test {

namespace fs = std::filesystem;

constexpr std::string_view TIME = "2026-03-04T05:06:07Z";

class JournalAppendTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-journal-append");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        fs::create_directories(project("Alpha"));
    }

    fs::path project(std::string_view name) const { return m_home / "TALIX OS" / "Projects" / std::string(name); }
    fs::path journal(std::string_view name = "Alpha") const { return project(name) / "JOURNAL.md"; }

    void write(const fs::path& path, std::string_view text) {
        auto written = m_dir->write_file(fs::relative(path, m_dir->path()).string(), text, 0644);
        ASSERT_TRUE(written) << written.error();
    }

    std::string read(const fs::path& path) {
        auto text = talix::test::read_text_file(path);
        return text ? *text : "<" + text.error() + ">";
    }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_home;
};

TEST(JournalHeadingTest, TheHeadingIsTheDateAndACleanAuthor) {
    struct Case {
        std::string name;
        std::string label;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"trimmed label", "  Codex  ", "2026-03-04, Codex"},
        {"empty label takes the fallback", "   ", "2026-03-04, agent"},
        {"80 characters are kept", std::string(80, 'x'), "2026-03-04, " + std::string(80, 'x')},
        {"81 characters take the fallback", std::string(81, 'x'), "2026-03-04, agent"},
        {"a control character takes the fallback", "Co\tdex", "2026-03-04, agent"},
        {"a comment opener is defused", "<!-- talix:forged -->", "2026-03-04, <\\!-- talix:forged -->"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(journal_heading(TIME, c.label, "agent"), c.expected);
    }
    // A fallback author with a line break cannot split the heading.
    EXPECT_EQ(journal_heading(TIME, "", "bad\nagent"), "2026-03-04, bad agent");
}

TEST_F(JournalAppendTest, EntriesAreAppendedWithHeaderSeparatorMarkerAndHeading) {
    struct Case {
        std::string name;
        std::optional<std::string> existing;  // none: no file
        std::string expected_prefix;
    };
    const std::string entry = "<!-- talix:memory.one -->\n## 2026-03-04, Codex\n\nDid the work.\n";
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "# Journal\n\n"},
        {"empty file", "", "# Journal\n\n"},
        {"the template", std::string(JOURNAL_TEMPLATE), std::string(JOURNAL_TEMPLATE) + "\n"},
        {"no final newline", "# Journal\n\ntext", "# Journal\n\ntext\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(journal());
        if (c.existing) write(journal(), *c.existing);
        auto appended = append_journal_entry(m_home, "Alpha", "memory.one", TIME, "Codex", "agent", "Did the work.\n\n");
        ASSERT_TRUE(appended) << appended.error();
        EXPECT_EQ(read(journal()), c.expected_prefix + entry);
    }
}

TEST_F(JournalAppendTest, AnEntryCannotForgeAHeadingOrAnEntryMarker) {
    ASSERT_TRUE(append_journal_entry(m_home, "Alpha", "key-->x\x01", TIME, "Codex", "agent",
                                     "# Heading\n<!-- talix:other -->\n===\n- - -\nplain"));
    EXPECT_EQ(read(journal()),
              "# Journal\n\n<!-- talix:keyx -->\n## 2026-03-04, Codex\n\n"
              "\\# Heading\n\\<\\!-- talix:other -->\n\\===\n\\- - -\nplain\n");
    // A key whose "-->" reappears once one is removed still cannot close the marker.
    ASSERT_TRUE(append_journal_entry(m_home, "Alpha", "a---->>b", TIME, "Codex", "agent", "second"));
    const std::string text = read(journal());
    EXPECT_NE(text.find("<!-- talix:ab -->\n"), std::string::npos) << text;
    // The forged marker inside the body does not count as an entry.
    auto redacted = redact_journal_entry(m_home, "Alpha", "other", "gone");
    ASSERT_TRUE(redacted);
    EXPECT_FALSE(*redacted);
}

TEST_F(JournalAppendTest, JournalsThatMustNotBeWrittenAreRefusedAndLeftUnchanged) {
    write(m_dir->path() / "elsewhere.md", "elsewhere\n");
    fs::create_directories(project("Linked"));
    fs::create_symlink(m_dir->path() / "elsewhere.md", journal("Linked"));
    fs::create_directories(project("Shared"));
    write(journal("Shared"), "shared\n");
    ASSERT_EQ(::link(journal("Shared").c_str(), (m_dir->path() / "other-name.md").c_str()), 0);
    fs::create_directory_symlink(project("Alpha"), project("Jump"));
    struct Case {
        std::string folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Linked", journal("Linked").string() + " is not a regular file"},
        {"Shared", journal("Shared").string() + " has other links; refusing to append"},
        {"Jump", std::string(PROJECT_NOT_FOUND)},
        {"Missing", std::string(PROJECT_NOT_FOUND)},
        {"a/b", std::string(PROJECT_NOT_FOUND)},
        {"_template", std::string(PROJECT_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        auto appended = append_journal_entry(m_home, c.folder, "k", TIME, "Codex", "agent", "text");
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), c.error);
    }
    EXPECT_EQ(read(m_dir->path() / "elsewhere.md"), "elsewhere\n");
    EXPECT_EQ(read(journal("Shared")), "shared\n");
    EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(JournalAppendTest, AJournalIsNeverGrownPastWhatARedactionCanRead) {
    // Regression: a journal grown past the redaction's read bound could no
    // longer have a sensitive entry replaced.
    write(journal(), std::string(MAX_JOURNAL_BYTES - 10, 'x'));
    auto appended = append_journal_entry(m_home, "Alpha", "k", TIME, "Codex", "agent", "text");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), journal().string() + " would grow past 64 MiB; refusing to append");
    EXPECT_EQ(fs::file_size(journal()), MAX_JOURNAL_BYTES - 10);
}

TEST_F(JournalAppendTest, AppendsRacingARedactionAreNeverLost) {
    // Regression: a redaction renames a text read before its rename over the
    // journal, so an entry appended in between was lost without the
    // journal's lock.
    ASSERT_TRUE(append_journal_entry(m_home, "Alpha", "secret", TIME, "Codex", "agent", "the sensitive entry"));
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 40;
    std::vector<std::thread> writers;
    std::atomic<int> failures = 0;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::string key = "entry-" + std::to_string(t) + "-" + std::to_string(i);
                if (!append_journal_entry(m_home, "Alpha", key, TIME, "Codex", "agent", "body of " + key)) ++failures;
            }
        });
    }
    std::thread redactor([&] {
        for (int i = 0; i < 60; ++i) {
            auto redacted = redact_journal_entry(m_home, "Alpha", "secret", "[redacted " + std::to_string(i) + "]");
            if (!redacted || !*redacted) ++failures;
        }
    });
    for (auto& writer : writers) writer.join();
    redactor.join();
    EXPECT_EQ(failures.load(), 0);

    const std::string text = read(journal());
    EXPECT_EQ(text.find("the sensitive entry"), std::string::npos);
    EXPECT_NE(text.find("<!-- talix:secret -->\n\n[redacted 59]\n"), std::string::npos);
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            const std::string key = "entry-" + std::to_string(t) + "-" + std::to_string(i);
            SCOPED_TRACE(key);
            EXPECT_NE(text.find("<!-- talix:" + key + " -->\n## 2026-03-04, Codex\n\nbody of " + key + "\n"),
                      std::string::npos);
        }
    }
}

}  // namespace journal_append_test
}  // namespace talix::workspace
