// What a knowledge folder leaves out: the user's patterns as checked, the
// globs against paths, and the default exclusions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/folders/excludes.h"
#include "knowledge/folders/indexer.h"

namespace talix::knowledge::folders::excludes_test {
namespace {

TEST(ExcludePatterns, CheckedPatternsAndTheirRefusals) {
    const struct {
        std::vector<std::string> given;
        std::optional<std::vector<std::string>> kept;
        const char* sentence;
    } cases[] = {
        {{"*.log", " drafts/ ", "*.log"}, std::vector<std::string>{"*.log", "drafts/"}, nullptr},
        {{}, std::vector<std::string>{}, nullptr},
        {{"  "}, std::nullopt, "An exclusion pattern cannot be empty."},
        {{"/etc"}, std::nullopt, "An exclusion pattern is relative to the folder, so it cannot start with \"/\"."},
        {{"a/../../b"}, std::nullopt, "An exclusion pattern cannot reach above the folder with \"..\"."},
        {{".."}, std::nullopt, "An exclusion pattern cannot reach above the folder with \"..\"."},
        {{"a\nb"}, std::nullopt, "An exclusion pattern cannot hold control characters."},
        {{"\xc3"}, std::nullopt, "An exclusion pattern must be valid text."},
        {{std::string(257, 'a')}, std::nullopt, "An exclusion pattern can be at most 256 bytes long."},
        {std::vector<std::string>(65, "*.tmp"), std::nullopt, "A knowledge folder can have at most 64 exclusion patterns."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.given.empty() ? std::string("<none>") : row.given.front());
        const auto checked = check_exclude_patterns(row.given);
        if (row.kept) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *row.kept);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), row.sentence);
        }
    }
}

TEST(ExcludePatterns, GlobsMatchNamesAnywhereAndPathsFromTheTop) {
    const struct {
        const char* pattern;
        const char* path;
        bool folder;
        bool excluded;
    } cases[] = {
        {"*.log", "a.log", false, true},
        {"*.log", "deep/down/a.log", false, true},
        {"*.log", "a.log.txt", false, false},
        {"secret?.txt", "secret1.txt", false, true},
        {"secret?.txt", "secret12.txt", false, false},
        {"?.txt", "é.txt", false, true},
        {"drafts/", "drafts", true, true},
        {"drafts/", "drafts", false, false},
        {"drafts/", "work/drafts", true, true},
        {"work/*.txt", "work/a.txt", false, true},
        {"work/*.txt", "work/sub/a.txt", false, false},
        {"work/*.txt", "other/work/a.txt", false, false},
        {"work/**/a.txt", "work/a.txt", false, true},
        {"work/**/a.txt", "work/x/y/a.txt", false, true},
        {"**/cache", "x/y/cache", true, true},
        {"**/cache", "cache", true, true},
        {"work/**", "work/x/y", false, true},
        {"docs/a**b", "docs/a/x/b", false, true},
        {"a**b", "a/x/b", false, false},
        {"*", "anything", false, true},
        {"[abc].txt", "a.txt", false, false},
        {"[abc].txt", "[abc].txt", false, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.pattern) + " against " + row.path);
        EXPECT_EQ(matches_exclude({row.pattern}, row.path, row.folder), row.excluded);
    }
    // Many stars against a long text stay quick: the match is linear per piece.
    EXPECT_FALSE(glob_match(std::string(200, '*') + "b", std::string(4000, 'a')));
}

TEST(ExcludePatterns, HiddenAndBuildFoldersAreLeftOutByDefault) {
    const struct {
        const char* path;
        bool folder;
        bool taken;
    } cases[] = {
        {"notes.md", false, true},
        {".env", false, false},
        {".git", true, false},
        {".venv/lib/x.py", false, false},
        {"node_modules/x/index.js", false, false},
        {"src/build/out.txt", false, false},
        {"build.md", false, true},
        {"dist", true, false},
        {"dist", false, true},
        {"target/a.txt", false, false},
        {"__pycache__/a.txt", false, false},
        {"photo.JPG", false, false},
        {"paper.pdf", false, true},
        {"../up.txt", false, false},
        {"a//b.txt", false, false},
        {"", false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(walk_takes({}, row.path, row.folder), row.taken);
    }
}

}  // namespace
}  // namespace talix::knowledge::folders::excludes_test
