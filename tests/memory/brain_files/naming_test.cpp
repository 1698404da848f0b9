// Slugs, account folders, record file names and imported source paths.
#include <gtest/gtest.h>

#include "base/json.h"
#include "memory/brain_files/naming.h"

namespace talix::memory::brain_files {
namespace naming_test {

TEST(BrainFileSlug, KeepsAsciiLettersAndDigitsJoinedByHyphens) {
    const std::pair<std::string, std::string> cases[] = {
        {"Project: Alpha Beta", "project-alpha-beta"},
        {"\xC3\x87" "a va?", "a-va"},
        {"????", ""},
        {"  --x--  ", "x"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + " x", std::string(63, 'a') + "-x"},
        {"account.42", "account-42"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(slug(text), expected);
    }
    EXPECT_EQ(slug(std::string(63, 'a') + " x").size(), 65u);
}

TEST(BrainFileSlug, AccountSegmentsFallBackToAHash) {
    EXPECT_EQ(account_segment("account.42"), "account-42");
    const std::string hashed = account_segment("....");
    EXPECT_TRUE(hashed.starts_with("account-"));
    EXPECT_EQ(hashed.size(), 8u + 12u);
}

TEST(BrainFileSlug, RecordFileNamesComeFromTheMemoryId) {
    struct Case {
        std::string id;
        json::Value data;
        std::string name;  // empty: refused
    };
    const std::string hashed = "wiki:h." + std::string(48, 'a');
    const Case cases[] = {
        {"wiki:account.42:about-me", nullptr, "about-me.md"},
        {"memory.contribution.agent.0a1b", nullptr, "memory-contribution-agent-0a1b.md"},
        {hashed, {{"projection", {{"wikiItemId", "About-Me"}}}}, "about-me.md"},
        {hashed, {{"projection", {{"wikiItemId", 3}}}}, "wiki-h-" + std::string(48, 'a') + ".md"},
        {"wiki:plain", nullptr, "plain.md"},
        {"???", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        types::MemoryRecord record;
        record.memory_id = c.id;
        record.data = c.data;
        auto name = brain_file_name(record);
        if (c.name.empty()) {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error(), "memory ??? has no characters that can name a file");
        } else {
            ASSERT_TRUE(name) << name.error();
            EXPECT_EQ(*name, c.name);
        }
    }
}

TEST(BrainFileSlug, WikiSourcePathsKeepTheirFoldersSafely) {
    struct Case {
        std::string title;
        std::string path;  // folders and file joined by "/"; empty: refused
        std::string error;
    };
    const Case cases[] = {
        {"Notes/Client A/Meeting 2024-01-05.md", "notes/client-a/meeting-2024-01-05.md", ""},
        {"C:\\docs\\a.markdown", "docs/a.md", ""},
        {"./x/./y.MD", "x/y-md.md", ""},
        {"../x.md", "", "wiki source path escapes the brain files root"},
        {"a/??/../b.md", "", "wiki source path escapes the brain files root"},
        {" / ./ ", "", "wiki source record has no imported path to name its file"},
        {"??/a.md", "", "wiki source path has a directory that cannot name a folder"},
        {"dir/???.md", "", "wiki source path has no characters that can name a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto path = wiki_source_file(c.title);
        if (c.error.empty()) {
            ASSERT_TRUE(path) << path.error();
            std::string joined;
            for (const auto& folder : path->folders) joined += folder + "/";
            EXPECT_EQ(joined + path->file_name, c.path);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), c.error);
        }
    }
}

}  // namespace naming_test
}  // namespace talix::memory::brain_files
