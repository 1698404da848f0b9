// The verified online backup before a reset, on real SQLite files: a WAL
// source copied through its open connection into one owner-only file, the
// integrity check of a damaged copy, the hash's block edges and the failure
// sentences.
#include "app_reset/online_backup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "crypto/sha256.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::app_reset {
namespace online_backup_test {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
    auto text = test::read_text_file(path);
    return text ? *text : std::string("<unreadable>");
}

class OnlineBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-reset-backup");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
    }
    fs::path at(std::string_view name) const { return m_dir->path() / name; }

    std::optional<test::TempDir> m_dir;
};

TEST_F(OnlineBackupTest, CopiesTheOpenWalDatabaseIntoOneOwnerOnlyFile) {
    auto live = storage::Connection::open(at("talix.db").string());
    ASSERT_TRUE(live) << live.error();
    ASSERT_TRUE(live->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                           "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); BEGIN;"));
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(live->execute("INSERT INTO notes (body) VALUES (?)", std::string(300, 'x')));
    ASSERT_TRUE(live->exec("COMMIT"));

    const fs::path copy = at("talix-before-reset.sqlite3");
    auto made = create_verified_online_backup(*live, copy);
    ASSERT_TRUE(made) << made.error();
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    EXPECT_FALSE(fs::exists(copy.string() + "-shm"));
    auto answer = verify_sqlite_snapshot(copy);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "ok");
    auto digest = sha256_file(copy);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, crypto::sha256_hex(bytes_of(copy)));

    auto reopened = storage::Connection::open(copy.string());
    ASSERT_TRUE(reopened);
    auto count = reopened->query_one("SELECT count(*) FROM notes", [](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 2000);
    // The live database is only read.
    auto live_count = live->query_one("SELECT count(*) FROM notes", [](const storage::Statement& r) { return r.column_int64(0); });
    ASSERT_TRUE(live_count && *live_count);
    EXPECT_EQ(**live_count, 2000);
}

TEST_F(OnlineBackupTest, ADatabaseWithoutTablesStillCopiesAndProves) {
    auto live = storage::Connection::open(at("empty.db").string());
    ASSERT_TRUE(live);
    ASSERT_TRUE(create_verified_online_backup(*live, at("copy.sqlite3")));
    auto answer = verify_sqlite_snapshot(at("copy.sqlite3"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "ok");
}

TEST_F(OnlineBackupTest, FailuresNameTheirStep) {
    auto live = storage::Connection::open(at("talix.db").string());
    ASSERT_TRUE(live);
    auto no_folder = create_verified_online_backup(*live, at("missing") / "copy.sqlite3");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().rfind("Unable to open the Start fresh backup database: ", 0), 0u) << no_folder.error();

    auto no_copy = verify_sqlite_snapshot(at("absent.sqlite3"));
    ASSERT_FALSE(no_copy);
    EXPECT_EQ(no_copy.error().rfind("Unable to open the Start fresh backup for verification: ", 0), 0u);
    auto no_hash = sha256_file(at("absent.sqlite3"));
    ASSERT_FALSE(no_hash);
    EXPECT_EQ(no_hash.error().rfind("Unable to hash the Start fresh backup: ", 0), 0u);
    auto folder_hash = sha256_file(m_dir->path());
    ASSERT_FALSE(folder_hash);
    EXPECT_EQ(folder_hash.error().rfind("Unable to read the Start fresh backup: ", 0), 0u) << folder_hash.error();
}

TEST_F(OnlineBackupTest, ADamagedCopyFailsVerificationAndSaysNothingWasCleared) {
    auto live = storage::Connection::open(at("talix.db").string());
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t (v); BEGIN;"));
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(live->execute("INSERT INTO t (v) VALUES (?)", std::to_string(i * 7919)));
    ASSERT_TRUE(live->exec("COMMIT"));
    const fs::path copy = at("copy.sqlite3");
    ASSERT_TRUE(create_verified_online_backup(*live, copy));
    // Point the index's root page at the table's: the file still opens,
    // and the check reports the index as wrong.
    {
        auto edit = storage::Connection::open(copy.string());
        ASSERT_TRUE(edit);
        ASSERT_TRUE(edit->exec("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = "
                               "(SELECT rootpage FROM sqlite_schema WHERE name = 't') WHERE name = 't_v';"));
    }
    auto answer = verify_sqlite_snapshot(copy);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("Start fresh backup integrity check returned ", 0), 0u) << answer.error();
    EXPECT_TRUE(answer.error().ends_with("; nothing was cleared")) << answer.error();
}

TEST_F(OnlineBackupTest, HashBlockEdges) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    for (const Case& c : {Case{"empty", 0}, Case{"one block", 65536}, Case{"a block and a byte", 65537}}) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
        std::ofstream(at(c.name), std::ios::binary) << bytes;
        auto digest = sha256_file(at(c.name));
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, crypto::sha256_hex(bytes));
    }
    auto empty = sha256_file(at("empty"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace online_backup_test
}  // namespace talix::app_reset
