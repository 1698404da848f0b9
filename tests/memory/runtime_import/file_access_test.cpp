// Allowlisted root file access over real files: reads and listings of every
// kind of thing that can sit at a path (links, pipes, sockets, folders,
// files at and over the size limit, bytes that are not text), races staged
// between two steps through the test hook, and no descriptor left open.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "memory/runtime_import/file_access.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace talix::memory::runtime_import::test {
namespace file_access_test {

class AllowlistedRootAccess : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-runtime-access");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "r";
        m_outside = m_dir->path() / "outside";
        fs::create_directories(m_root);
        write_file(m_outside / "secret.md", "outside the root\n");
    }
    void TearDown() override { testing::set_race_hook({}); }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_root;
    fs::path m_outside;
};

struct ReadCase {
    std::string name;
    // Builds what the case needs and returns the file to read and its root.
    std::function<std::pair<fs::path, fs::path>(const fs::path& root, const fs::path& outside)> arrange;
    std::optional<std::string> text;   // read as this text
    std::optional<std::string> error;  // or refused with this sentence
};

TEST_F(AllowlistedRootAccess, ReadsOnlyRegularTextFilesThatStayInsideTheRoot) {
    const std::string limit_bytes(SOURCE_SIZE_LIMIT, 'a');
    const std::vector<ReadCase> cases = {
        {"plain file",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "CLAUDE.md", "# Notes\nprefers tea\n");
             return std::pair{root / "CLAUDE.md", root};
         },
         "# Notes\nprefers tea\n", std::nullopt},
        {"multi-byte text",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "m.md", "Grüße, 日本語 ✓\n");
             return std::pair{root / "m.md", root};
         },
         "Grüße, 日本語 ✓\n", std::nullopt},
        {"file of exactly the limit",
         [&](const fs::path& root, const fs::path&) {
             write_file(root / "big.md", limit_bytes);
             return std::pair{root / "big.md", root};
         },
         limit_bytes, std::nullopt},
        {"file one byte over the limit",
         [&](const fs::path& root, const fs::path&) {
             write_file(root / "big.md", limit_bytes + "b");
             return std::pair{root / "big.md", root};
         },
         std::nullopt, "source exceeds the 512 KiB import limit"},
        {"root that does not exist",
         [](const fs::path& root, const fs::path&) {
             return std::pair{root / "missing" / "CLAUDE.md", root / "missing"};
         },
         std::nullopt, "allowlisted runtime root is unavailable"},
        {"root that is a link to a folder",
         [](const fs::path& root, const fs::path& outside) {
             make_link(outside, root / "linked");
             return std::pair{root / "linked" / "secret.md", root / "linked"};
         },
         std::nullopt, "runtime memory directory could not be opened without following links"},
        {"file that is a link",
         [](const fs::path& root, const fs::path& outside) {
             make_link(outside / "secret.md", root / "CLAUDE.md");
             return std::pair{root / "CLAUDE.md", root};
         },
         std::nullopt, "source could not be opened without following links"},
        {"missing file",
         [](const fs::path& root, const fs::path&) { return std::pair{root / "none.md", root}; },
         std::nullopt, "source could not be opened without following links"},
        {"folder at the path",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "CLAUDE.md");
             return std::pair{root / "CLAUDE.md", root};
         },
         std::nullopt, "source is not a regular non-link file"},
        {"named pipe at the path (no writer: must not wait)",
         [](const fs::path& root, const fs::path&) {
             make_fifo(root / "CLAUDE.md");
             return std::pair{root / "CLAUDE.md", root};
         },
         std::nullopt, "source is not a regular non-link file"},
        {"socket at the path",
         [](const fs::path& root, const fs::path&) {
             make_socket(root / "s.md");
             return std::pair{root / "s.md", root};
         },
         std::nullopt, "source could not be opened without following links"},
        {"link in the middle leading outside",
         [](const fs::path& root, const fs::path& outside) {
             make_link(outside, root / "projects");
             return std::pair{root / "projects" / "secret.md", root};
         },
         std::nullopt, "opened source handle resolved outside its allowlisted runtime root"},
        {"sibling folder whose name begins with the root's",
         [](const fs::path& root, const fs::path&) {
             const fs::path other = root.parent_path() / "r-other";
             write_file(other / "x.md", "not in the root\n");
             return std::pair{other / "x.md", root};
         },
         std::nullopt, "source escaped its allowlisted runtime root"},
        {"dot-dot out of the root",
         [](const fs::path& root, const fs::path&) {
             return std::pair{root / ".." / "outside" / "secret.md", root};
         },
         std::nullopt, "opened source handle resolved outside its allowlisted runtime root"},
        {"zero byte",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "z.md", std::string("before\0after", 12));
             return std::pair{root / "z.md", root};
         },
         std::nullopt, "source is not plain text"},
        {"not UTF-8",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "l.md", "caf\xe9 latin-1\n");
             return std::pair{root / "l.md", root};
         },
         std::nullopt, "source is not UTF-8 text"},
        {"multi-byte character cut at the end of the file",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "cut.md", "ends in \xe6\x97");
             return std::pair{root / "cut.md", root};
         },
         std::nullopt, "source is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::remove_all(m_root.parent_path() / "r-other");
        fs::create_directories(m_root);
        const auto [file, root] = c.arrange(m_root, m_outside);
        const std::size_t descriptors = open_descriptor_count();
        const auto read = read_source(file, root);
        EXPECT_EQ(open_descriptor_count(), descriptors);
        if (c.text) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->text, *c.text);
            EXPECT_EQ(read->modified_at.size(), 24u) << read->modified_at;
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
        }
    }
}

TEST_F(AllowlistedRootAccess, ReadGivesTheFileModificationTimeWithMilliseconds) {
    write_file(m_root / "t.md", "text\n");
    const timespec times[2] = {{1735787045, 678901234}, {1735787045, 678901234}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_root / "t.md").c_str(), times, 0), 0);
    const auto read = read_source(m_root / "t.md", m_root);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->modified_at, "2025-01-02T03:04:05.678Z");
    EXPECT_EQ(modification_time_text(0, 0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(modification_time_text(253402300800, 0), "1970-01-01T00:00:00.000Z");  // year 10000
}

struct RaceCase {
    std::string name;
    std::string initial;
    std::function<void(const fs::path& root, const fs::path& file)> change;
    std::string error;
};

TEST_F(AllowlistedRootAccess, ChangesWhileAFileIsReadRefuseTheRead) {
    const std::vector<RaceCase> cases = {
        {"file grows past the limit", std::string(SOURCE_SIZE_LIMIT, 'g'),
         [](const fs::path&, const fs::path& file) {
             std::ofstream(file, std::ios::app | std::ios::binary) << "more";
         },
         "source exceeds the 512 KiB import limit after read"},
        {"file grows within the limit", "short text\n",
         [](const fs::path&, const fs::path& file) {
             std::ofstream(file, std::ios::app | std::ios::binary) << "appended line\n";
         },
         "opened source identity changed while it was being read"},
        {"file shrinks", "a longer text than what follows\n",
         [](const fs::path&, const fs::path& file) { fs::resize_file(file, 4); },
         "opened source identity changed while it was being read"},
        {"file rewritten in place with the same size", "original words\n",
         [](const fs::path&, const fs::path& file) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out << "replaced words\n";
         },
         "opened source identity changed while it was being read"},
        {"file created directly in the root", "text\n",
         [](const fs::path& root, const fs::path&) { write_file(root / "new.md", "new\n"); },
         "allowlisted runtime root changed while source was read"},
        {"file removed from the root", "text\n",
         [](const fs::path& root, const fs::path&) { fs::remove(root / "other.md"); },
         "allowlisted runtime root changed while source was read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        const fs::path file = m_root / "CLAUDE.md";
        write_file(file, c.initial);
        write_file(m_root / "other.md", "other\n");
        age(file);
        age(m_root);
        testing::set_race_hook([&](std::string_view moment, const fs::path& subject) {
            if (moment == "source.opened" && subject == file) c.change(m_root, file);
        });
        const auto read = read_source(file, m_root);
        testing::set_race_hook({});
        ASSERT_FALSE(read) << "read " << read->text.size() << " bytes";
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST_F(AllowlistedRootAccess, ListingsGiveEntryTypesOfTheirOwnWithinLimitAndBudget) {
    fs::create_directories(m_root / "projects" / "alpha");
    write_file(m_root / "projects" / "notes.md", "n\n");
    make_link(m_outside, m_root / "projects" / "linked");
    make_fifo(m_root / "projects" / "pipe");

    DirectoryEntryBudget budget{.remaining = 400, .visited = 0};
    const auto listed = bounded_directory_entries(m_root / "projects", m_root, 10, budget);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_FALSE(listed->truncated);
    std::map<std::string, std::pair<bool, bool>> types;
    for (const auto& entry : listed->entries) types[entry.name] = {entry.is_dir, entry.is_file};
    const std::map<std::string, std::pair<bool, bool>> expected = {
        {"alpha", {true, false}}, {"notes.md", {false, true}}, {"linked", {false, false}}, {"pipe", {false, false}}};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(budget.remaining, 396u);
    EXPECT_EQ(budget.visited, 4u);

    // Exactly `limit` entries come back truncated although nothing was left.
    DirectoryEntryBudget second{.remaining = 400, .visited = 0};
    const auto limited = bounded_directory_entries(m_root / "projects", m_root, 4, second);
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->entries.size(), 4u);
    EXPECT_TRUE(limited->truncated);

    // The budget runs out before the limit.
    DirectoryEntryBudget small{.remaining = 2, .visited = 0};
    const auto cut = bounded_directory_entries(m_root / "projects", m_root, 10, small);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->entries.size(), 2u);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(small.remaining, 0u);

    // An empty budget opens nothing.
    const std::size_t descriptors = open_descriptor_count();
    const auto none = bounded_directory_entries(m_root / "missing-root" / "x", m_root / "missing-root", 10, small);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->entries.empty());
    EXPECT_TRUE(none->truncated);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

struct ListCase {
    std::string name;
    std::function<std::pair<fs::path, fs::path>(const fs::path& root, const fs::path& outside)> arrange;
    std::optional<std::string> error;  // none: an empty listing, not truncated
};

TEST_F(AllowlistedRootAccess, ListingsRefuseLinksFilesAndEscapesAndTreatAbsenceAsEmpty) {
    const std::vector<ListCase> cases = {
        {"root that does not exist",
         [](const fs::path& root, const fs::path&) { return std::pair{root / "no" / "projects", root / "no"}; },
         std::nullopt},
        {"folder that does not exist",
         [](const fs::path& root, const fs::path&) { return std::pair{root / "projects", root}; }, std::nullopt},
        {"root that is a link",
         [](const fs::path& root, const fs::path& outside) {
             make_link(outside, root / "l");
             return std::pair{root / "l" / "projects", root / "l"};
         },
         "runtime memory directory could not be opened without following links"},
        {"folder that is a link",
         [](const fs::path& root, const fs::path& outside) {
             make_link(outside, root / "projects");
             return std::pair{root / "projects", root};
         },
         "runtime memory directory could not be opened without following links"},
        {"folder that is a regular file",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "projects", "file\n");
             return std::pair{root / "projects", root};
         },
         "runtime memory directory could not be opened without following links"},
        {"folder that is a named pipe",
         [](const fs::path& root, const fs::path&) {
             make_fifo(root / "projects");
             return std::pair{root / "projects", root};
         },
         "runtime memory directory could not be opened without following links"},
        {"link in the middle leading outside",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(outside / "memory");
             make_link(outside, root / "p");
             return std::pair{root / "p" / "memory", root};
         },
         "opened source handle resolved outside its allowlisted runtime root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        const auto [directory, root] = c.arrange(m_root, m_outside);
        DirectoryEntryBudget budget{.remaining = 400, .visited = 0};
        const std::size_t descriptors = open_descriptor_count();
        const auto listed = bounded_directory_entries(directory, root, 10, budget);
        EXPECT_EQ(open_descriptor_count(), descriptors);
        if (!c.error) {
            ASSERT_TRUE(listed) << listed.error();
            EXPECT_TRUE(listed->entries.empty());
            EXPECT_FALSE(listed->truncated);
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), *c.error);
        }
    }
}

TEST_F(AllowlistedRootAccess, ChangesWhileAFolderIsListedRefuseTheListing) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& root, const fs::path& listed)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"entry created in the listed folder",
         [](const fs::path&, const fs::path& listed) { fs::create_directories(listed / "new-project"); },
         "opened runtime memory directory changed during enumeration"},
        {"entry created directly in the root",
         [](const fs::path& root, const fs::path&) { write_file(root / "CLAUDE.md", "new\n"); },
         "allowlisted runtime root changed during enumeration"},
        {"listed folder moved out of the root",
         [this](const fs::path&, const fs::path& listed) { fs::rename(listed, m_outside / "moved"); },
         "opened source handle resolved outside its allowlisted runtime root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::remove_all(m_outside / "moved");
        const fs::path listed = m_root / "projects";
        fs::create_directories(listed / "alpha");
        age(listed);
        age(m_root);
        testing::set_race_hook([&](std::string_view moment, const fs::path& subject) {
            if (moment == "listing.enumerated" && subject == listed) c.change(m_root, listed);
        });
        DirectoryEntryBudget budget{.remaining = 400, .visited = 0};
        const auto result = bounded_directory_entries(listed, m_root, 10, budget);
        testing::set_race_hook({});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace file_access_test
}  // namespace talix::memory::runtime_import::test
