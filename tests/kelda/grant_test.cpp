// The brain configuration as the connect flow reads and restores it: an
// oversized file or a link is no prior grant, and the restore writes an
// owner-only file beside the target without following a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelda/connect.h"
#include "support/temp_dir.h"

namespace talix::kelda::grant_test {

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(KeldaGrantFiles, PriorGrantIsARegularFileOfAtMostOneMebibyte) {
    auto dir = test::TempDir::create("kelda-grant");
    ASSERT_TRUE(dir) << dir.error();
    const std::string limit(vault::BRAIN_CONFIG_LIMIT, 'x');
    ASSERT_TRUE(dir->write_file("exact.json", limit));
    ASSERT_TRUE(dir->write_file("over.json", limit + "x"));
    std::filesystem::create_symlink(dir->path() / "exact.json", dir->path() / "link.json");
    std::filesystem::create_directory(dir->path() / "folder.json");
    EXPECT_EQ(vault::read_prior_kelda_grant(dir->path() / "exact.json"), limit);
    for (auto name : {"over.json", "link.json", "folder.json", "missing.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vault::read_prior_kelda_grant(dir->path() / name), std::nullopt);
    }
}

TEST(KeldaGrantFiles, RestoreReplacesAtomicallyAndFollowsNoLink) {
    auto dir = test::TempDir::create("kelda-grant");
    ASSERT_TRUE(dir) << dir.error();
    const auto folder = dir->path() / "talix-brain";
    std::filesystem::create_directory(folder);
    const auto config = folder / "config-codex.json";
    ASSERT_TRUE(dir->write_file("talix-brain/config-codex.json", "new grant", 0644));
    ASSERT_TRUE(vault::restore_kelda_grant(config, "prior grant"));
    EXPECT_EQ(test::read_text_file(config).value_or(""), "prior grant");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file is left";

    // A link in place of the file is replaced by a file; its target stays.
    ASSERT_TRUE(dir->write_file("target.json", "theirs"));
    std::filesystem::remove(config);
    std::filesystem::create_symlink(dir->path() / "target.json", config);
    ASSERT_TRUE(vault::restore_kelda_grant(config, "prior grant"));
    EXPECT_FALSE(std::filesystem::is_symlink(config));
    EXPECT_EQ(test::read_text_file(dir->path() / "target.json").value_or(""), "theirs");

    // A link in place of the folder: nothing is written through it.
    const auto linked = dir->path() / "linked-brain";
    std::filesystem::create_directory_symlink(folder, linked);
    auto refused = vault::restore_kelda_grant(linked / "config-codex.json", "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a directory");
    EXPECT_EQ(test::read_text_file(config).value_or(""), "prior grant");
}

}  // namespace talix::kelda::grant_test
