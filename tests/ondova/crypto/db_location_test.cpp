// Where a connection's database file is: canonical path and file identity.
#include "ondova/crypto/db_location.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::ondova::crypto {
namespace db_location_test {

TEST(ContinuityDbLocation, ResolvesLinksToTheSameFileAndItsIdentity) {
    auto dir = talix::test::TempDir::create("db-location");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    const auto real_dir = std::filesystem::canonical(dir->path());
    std::filesystem::create_directory(real_dir / "data");
    std::filesystem::create_directory_symlink(real_dir / "data", real_dir / "link");
    const std::string real_file = (real_dir / "data" / "talix.db").string();

    auto direct = storage::Connection::open(real_file);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    ASSERT_TRUE(direct->exec("CREATE TABLE t (x)").has_value());
    auto linked = storage::Connection::open((real_dir / "link" / ".." / "link" / "talix.db").string());
    ASSERT_TRUE(linked.has_value()) << linked.error();

    struct stat info {};
    ASSERT_EQ(::stat(real_file.c_str(), &info), 0);
    const FileIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};

    for (storage::Connection* db : {&*direct, &*linked}) {
        auto location = continuity_db_location(*db);
        ASSERT_TRUE(location.has_value());
        EXPECT_EQ(location->path, real_file);
        EXPECT_EQ(location->identity, identity);
    }
}

TEST(ContinuityDbLocation, DatabasesWithoutAFileHaveNoLocation) {
    for (const char* name : {":memory:", ""}) {
        SCOPED_TRACE(name);
        auto db = storage::Connection::open(name);
        ASSERT_TRUE(db.has_value()) << db.error();
        EXPECT_FALSE(continuity_db_location(*db).has_value());
    }
}

}  // namespace db_location_test
}  // namespace talix::ondova::crypto
