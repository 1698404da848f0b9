// The agents' workspace folder on the real file system of a temporary home:
// the ten items in table order, the AGENTS.md block kept current without
// touching anything outside the markers, the items left alone and why, the
// standard-error lines, the template copy and the project path rules.
#include "workspace/default_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/journal.h"

namespace talix::workspace {
namespace default_workspace_test {

namespace fs = std::filesystem;

std::string block_file() { return std::string(AGENTS_MANAGED_BLOCK) + "\n"; }

class AgentsFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-agents-folder");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_home = m_dir->path() / "home";
        fs::create_directory(m_home);
    }

    fs::path folder() const { return m_home / "TALIX OS"; }

    void write(const fs::path& path, std::string_view text, unsigned mode = 0644) {
        fs::create_directories(path.parent_path());
        auto written = m_dir->write_file(fs::relative(path, m_dir->path()).string(), text, mode);
        ASSERT_TRUE(written) << written.error();
    }

    std::string read(const fs::path& path) {
        auto text = talix::test::read_text_file(path);
        return text ? *text : "<" + text.error() + ">";
    }

    // Names beside AGENTS.md that a refresh may have left behind.
    std::vector<std::string> temporary_files() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder())) {
            if (entry.path().filename().string().starts_with(".AGENTS.md.talix-"))
                out.push_back(entry.path().filename().string());
        }
        return out;
    }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_home;
};

TEST(AgentsTemplatesTest, TheBuiltInTextsHaveTheirFixedSizes) {
    EXPECT_EQ(AGENTS_MANAGED_BLOCK.size(), 1505u);
    EXPECT_EQ(block_file().size(), 1506u);
    EXPECT_EQ(CLAUDE_TEMPLATE, "@AGENTS.md\n");
    EXPECT_EQ(PROJECT_TEMPLATE.size(), 359u);
    EXPECT_EQ(JOURNAL_TEMPLATE.size(), 159u);
    EXPECT_TRUE(AGENTS_MANAGED_BLOCK.starts_with(AGENTS_BLOCK_START));
    EXPECT_TRUE(AGENTS_MANAGED_BLOCK.ends_with(AGENTS_BLOCK_END));
    EXPECT_TRUE(PROJECT_TEMPLATE.starts_with("# Project name\n"));
    EXPECT_NE(PROJECT_TEMPLATE.find("What done looks like."), std::string_view::npos);
}

TEST_F(AgentsFolderTest, FirstRunCreatesTheTenItemsInOrderAndASecondRunDoesNothing) {
    auto report = ensure_workspace_at(m_home);
    ASSERT_TRUE(report) << report.error();
    const std::vector<fs::path> expected = {
        folder(),
        folder() / "Agents",
        folder() / "Projects",
        folder() / "Projects" / "_template",
        folder() / "Projects" / "_template" / "outputs",
        folder() / "Outbox",
        folder() / "AGENTS.md",
        folder() / "CLAUDE.md",
        folder() / "Projects" / "_template" / "PROJECT.md",
        folder() / "Projects" / "_template" / "JOURNAL.md",
    };
    EXPECT_EQ(report->created, expected);
    EXPECT_TRUE(report->refreshed.empty());
    EXPECT_TRUE(report->left_alone.empty());
    EXPECT_EQ(fs::file_size(folder() / "AGENTS.md"), 1506u);
    EXPECT_EQ(fs::file_size(folder() / "CLAUDE.md"), 11u);
    EXPECT_EQ(fs::file_size(folder() / "Projects" / "_template" / "PROJECT.md"), 359u);
    EXPECT_EQ(fs::file_size(folder() / "Projects" / "_template" / "JOURNAL.md"), 159u);
    EXPECT_EQ(read(folder() / "AGENTS.md"), block_file());
    // The folder holds the user's project notes and journals: nothing in it
    // is readable by other users.
    for (const fs::path& item : expected) {
        SCOPED_TRACE(item.string());
        struct stat info {};
        ASSERT_EQ(::stat(item.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u);
    }

    const auto before = fs::last_write_time(folder() / "AGENTS.md");
    EXPECT_EQ(prepare_workspace_report("startup", m_home), "");
    EXPECT_EQ(fs::last_write_time(folder() / "AGENTS.md"), before);
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(AgentsFolderTest, TheFirstRunReportsTenCreatedOnStandardErrorLines) {
    EXPECT_EQ(prepare_workspace_report("startup", m_home),
              "TALIX workspace (startup): created 10 and refreshed 0 item(s)\n");
    fs::remove(folder() / "CLAUDE.md");
    fs::remove_all(folder() / "Agents");
    EXPECT_EQ(prepare_workspace_report("account activation", m_home),
              "TALIX workspace (account activation): created 2 and refreshed 0 item(s)\n");
    EXPECT_EQ(read(folder() / "CLAUDE.md"), "@AGENTS.md\n");
}

TEST(AgentsTextTest, TheBlockReplacesOnlyTheFirstMarkerPairOrIsAppendedAfterABlankLine) {
    const std::string start(AGENTS_BLOCK_START);
    const std::string end(AGENTS_BLOCK_END);
    const std::string block(AGENTS_MANAGED_BLOCK);
    struct Case {
        std::string name;
        std::string old_text;
        std::optional<std::string> expected;  // none: the markers are incomplete
    };
    const std::vector<Case> cases = {
        {"empty file", "", block + "\n"},
        {"notes without a newline", "notes", "notes\n\n" + block + "\n"},
        {"notes with one newline", "notes\n", "notes\n\n" + block + "\n"},
        {"notes with a blank line", "notes\n\n", "notes\n\n" + block + "\n"},
        {"a single newline", "\n", "\n\n" + block + "\n"},
        {"older block between user text", "before\n" + start + "\nold text\n" + end + "\nafter\n",
         "before\n" + block + "\nafter\n"},
        {"a later second pair stays", "A" + start + "x" + end + "B" + start + "y" + end,
         "A" + block + "B" + start + "y" + end},
        {"current block", block + "\n", block + "\n"},
        {"only the start marker", "notes\n" + start + "\n", std::nullopt},
        {"only the end marker", "notes\n" + end + "\n", std::nullopt},
        {"end before the only start", end + "\n" + start + "\n", std::nullopt},
        {"markers overlapping", start.substr(0, 25) + end, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = refreshed_agents_text(c.old_text);
        if (c.expected) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, *c.expected);
            // A second refresh changes nothing.
            auto again = refreshed_agents_text(*text);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), MARKERS_INCOMPLETE);
        }
    }
}

TEST_F(AgentsFolderTest, AnAgentsFileInAnUnexpectedStateIsLeftAloneWithItsReason) {
    const std::string start(AGENTS_BLOCK_START);
    const std::string end(AGENTS_BLOCK_END);
    ASSERT_TRUE(ensure_workspace_at(m_home));
    const fs::path agents = folder() / "AGENTS.md";
    const fs::path elsewhere = m_dir->path() / "elsewhere.md";
    write(elsewhere, "managed elsewhere\n");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"only the start marker", [&] { write(agents, "x\n" + start + "\n"); }, std::string(MARKERS_INCOMPLETE)},
        {"only the end marker", [&] { write(agents, "x\n" + end + "\n"); }, std::string(MARKERS_INCOMPLETE)},
        {"end before start", [&] { write(agents, end + "\n" + start + "\n"); }, std::string(MARKERS_INCOMPLETE)},
        {"a link to a file elsewhere", [&] { fs::create_symlink(elsewhere, agents); }, std::string(AGENTS_NOT_REGULAR)},
        {"a folder", [&] { fs::create_directory(agents); }, std::string(AGENTS_NOT_REGULAR)},
        {"invalid UTF-8", [&] { write(agents, "notes \xff\xfe\n"); }, std::string(INVALID_UTF8_TEXT)},
        {"larger than 16 MiB", [&] { write(agents, std::string(MAX_AGENTS_FILE_BYTES + 1, 'a')); },
         std::string(AGENTS_TOO_LARGE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(agents);
        c.arrange();
        const bool link = fs::is_symlink(agents);
        const bool is_folder = !link && fs::is_directory(agents);
        const std::string before = is_folder ? "" : read(agents);
        auto report = ensure_workspace_at(m_home);
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->left_alone.size(), 1u);
        EXPECT_EQ(report->left_alone[0].first, agents);
        EXPECT_EQ(report->left_alone[0].second, c.reason);
        EXPECT_TRUE(report->refreshed.empty());
        EXPECT_EQ(fs::is_symlink(agents), link);
        if (!is_folder) {
            EXPECT_EQ(read(agents), before);
        }
        EXPECT_EQ(read(elsewhere), "managed elsewhere\n");
        EXPECT_TRUE(temporary_files().empty());
        // The left-alone line is printed although nothing was created.
        EXPECT_EQ(prepare_workspace_report("startup", m_home),
                  "TALIX workspace (startup): left " + agents.string() + " alone: " + c.reason + "\n");
    }
}

TEST_F(AgentsFolderTest, ARefreshKeepsUserTextAndTheFileMode) {
    ASSERT_TRUE(ensure_workspace_at(m_home));
    const fs::path agents = folder() / "AGENTS.md";
    struct Case {
        std::string name;
        std::string old_text;
        unsigned mode;
        std::string expected;
    };
    const std::string block(AGENTS_MANAGED_BLOCK);
    const std::vector<Case> cases = {
        {"one line of notes, mode 0600", "My notes", 0600, "My notes\n\n" + block + "\n"},
        {"an older block between user text, mode 0640",
         "Top\n" + std::string(AGENTS_BLOCK_START) + "\nold\n" + std::string(AGENTS_BLOCK_END) + "\nBottom\n", 0640,
         "Top\n" + block + "\nBottom\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(agents);
        write(agents, c.old_text, c.mode);
        ::chmod(agents.c_str(), c.mode);
        auto report = ensure_workspace_at(m_home);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->refreshed, std::vector<fs::path>{agents});
        EXPECT_TRUE(report->created.empty());
        EXPECT_EQ(read(agents), c.expected);
        struct stat info {};
        ASSERT_EQ(::stat(agents.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_TRUE(temporary_files().empty());
        auto again = ensure_workspace_at(m_home);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->refreshed.empty());
    }
}

TEST_F(AgentsFolderTest, ExistingFilesAndItemsInTheWayAreNeverOverwritten) {
    write(folder() / "CLAUDE.md", "my own instructions\n");
    write(folder() / "Outbox", "a file where the folder should be\n");
    write(folder() / "Projects" / "_template" / "JOURNAL.md", "edited journal\n");
    auto report = ensure_workspace_at(m_home);
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->left_alone.size(), 1u);
    EXPECT_EQ(report->left_alone[0].first, folder() / "Outbox");
    EXPECT_EQ(report->left_alone[0].second, "File exists");
    EXPECT_EQ(read(folder() / "CLAUDE.md"), "my own instructions\n");
    EXPECT_EQ(read(folder() / "Outbox"), "a file where the folder should be\n");
    EXPECT_EQ(read(folder() / "Projects" / "_template" / "JOURNAL.md"), "edited journal\n");
    EXPECT_EQ(read(folder() / "AGENTS.md"), block_file());
    EXPECT_TRUE(fs::is_directory(folder() / "Agents"));
    EXPECT_TRUE(fs::is_directory(folder() / "Projects" / "_template" / "outputs"));

    // A dangling link at a file's name counts as present.
    fs::remove(folder() / "CLAUDE.md");
    fs::create_symlink(m_dir->path() / "missing", folder() / "CLAUDE.md");
    auto second = ensure_workspace_at(m_home);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->created.empty());
    EXPECT_FALSE(fs::exists(m_dir->path() / "missing"));
}

TEST_F(AgentsFolderTest, AFailedFolderFailsItsChildrenButNotTheOtherItems) {
    write(folder() / "Projects", "not a folder");
    auto report = ensure_workspace_at(m_home);
    ASSERT_TRUE(report) << report.error();
    std::vector<std::pair<fs::path, std::string>> expected = {
        {folder() / "Projects", "File exists"},
        {folder() / "Projects" / "_template", "Not a directory"},
        {folder() / "Projects" / "_template" / "outputs", "Not a directory"},
        {folder() / "Projects" / "_template" / "PROJECT.md", "Not a directory"},
        {folder() / "Projects" / "_template" / "JOURNAL.md", "Not a directory"},
    };
    EXPECT_EQ(report->left_alone, expected);
    // Agents, Outbox, AGENTS.md and CLAUDE.md (the workspace folder was there).
    EXPECT_EQ(report->created.size(), 4u);
}

TEST_F(AgentsFolderTest, AFileInPlaceOfTheWorkspaceFolderEndsTheRun) {
    write(folder(), "TALIX OS is a file here");
    auto report = ensure_workspace_at(m_home);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "could not create " + folder().string() + ": File exists");
    EXPECT_EQ(prepare_workspace_report("startup", m_home),
              "TALIX workspace (startup) could not be prepared: could not create " + folder().string() +
                  ": File exists\n");
    EXPECT_EQ(read(folder()), "TALIX OS is a file here");
}

TEST_F(AgentsFolderTest, TheHomeFolderComesFromHomeThenTheUserDatabase) {
    talix::test::ScopedEnv env;
    struct Case {
        std::string name;
        std::optional<std::string> home_variable;
        std::optional<std::string> user_database;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"HOME set", "/home/a", "/home/b", fs::path("/home/a")},
        {"HOME empty", "", "/home/b", fs::path("/home/b")},
        {"HOME unset", std::nullopt, "/home/b", fs::path("/home/b")},
        {"HOME empty and no user entry", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home_variable) {
            env.set("HOME", *c.home_variable);
        } else {
            env.unset("HOME");
        }
        EXPECT_EQ(resolve_home_folder([&] { return c.user_database; }), c.expected);
    }
    EXPECT_EQ(prepare_workspace_report("account activation", std::nullopt),
              "TALIX workspace (account activation) could not be prepared: the home folder could not be resolved\n");
}

TEST_F(AgentsFolderTest, TheTemplateCopySkipsLinksDeepFoldersAndPresentFiles) {
    const fs::path source = m_dir->path() / "template";
    const fs::path target = m_dir->path() / "project";
    fs::create_directories(target);
    write(source / "PROJECT.md", "template project\n");
    write(source / "JOURNAL.md", "template journal\n");
    write(source / "a" / "b" / "c" / "d" / "level-five-file.md", "deep\n");
    fs::create_directories(source / "a" / "b" / "c" / "d" / "e");
    write(m_dir->path() / "outside.md", "outside\n");
    fs::create_symlink(m_dir->path() / "outside.md", source / "link.md");
    fs::create_directory_symlink(m_dir->path(), source / "linked-folder");
    ASSERT_EQ(::link((source / "PROJECT.md").c_str(), (source / "hard-link.md").c_str()), 0);
    write(target / "JOURNAL.md", "already here\n");

    auto copied = copy_template(source, target, 0);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(read(target / "PROJECT.md"), "template project\n");
    EXPECT_EQ(read(target / "hard-link.md"), "template project\n");
    EXPECT_EQ(read(target / "JOURNAL.md"), "already here\n");
    EXPECT_EQ(read(target / "a" / "b" / "c" / "d" / "level-five-file.md"), "deep\n");
    EXPECT_FALSE(fs::exists(target / "a" / "b" / "c" / "d" / "e"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "linked-folder")));

    EXPECT_TRUE(copy_template(m_dir->path() / "no-template", target, 0));
    write(m_dir->path() / "plain-file", "x");
    auto not_folder = copy_template(m_dir->path() / "plain-file", target, 0);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), "could not read the project template: Not a directory");
}

TEST(ProjectPathRulesTest, SourcePathsMapToFolderNamesOnlyDirectlyInsideProjects) {
    const fs::path home = "/home/ada";
    struct Case {
        std::string source_path;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"~/TALIX OS/Projects/hello-world", "hello-world"},
        {"/home/ada/TALIX OS/Projects/hello-world", "hello-world"},
        {"/home/ada/TALIX OS/Projects/hello-world/", "hello-world"},
        {"/home/ada//TALIX OS/./Projects/hello-world", "hello-world"},
        {"/home/ada/TALIX OS/Projects/hello-world/repo", std::nullopt},
        {"/home/ada/TALIX OS/Projects/_template", std::nullopt},
        {"/home/ada/TALIX OS/Projects/.hidden", std::nullopt},
        {"/home/ada/TALIX OS/Projects/..", std::nullopt},
        {"/home/ada/TALIX OS/Projects", std::nullopt},
        {"/home/bob/TALIX OS/Projects/hello-world", std::nullopt},
        {"TALIX OS/Projects/hello-world", std::nullopt},
        {"~/TALIX OS/Projects/caf\xc3\xa9", "caf\xc3\xa9"},
        {"~/TALIX OS/Projects/bad\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source_path);
        EXPECT_EQ(workspace_folder_of(home, c.source_path), c.expected);
    }
    EXPECT_EQ(under("/root", ""), fs::path("/root"));
    EXPECT_EQ(under("/root", "Projects/_template/outputs"), fs::path("/root/Projects/_template/outputs"));
    EXPECT_EQ(under("/root", "a//b/"), fs::path("/root/a/b"));
}

TEST(ProjectPathRulesTest, ProjectFolderNamesFollowOneRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {".x", false},
        {"_template", false},
        {"a/b", false},
        {"a\\b", false},
        {"", false},
        {"tab\tname", false},
        {"del\x7f", false},
        {std::string(120, 'a'), true},
        {std::string(121, 'a'), false},
        {"caf\xc3\xa9 cr\xc3\xa8me", true},
        {"hello-world", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_project_folder_name(c.name), c.valid);
    }
}

}  // namespace default_workspace_test
}  // namespace talix::workspace
