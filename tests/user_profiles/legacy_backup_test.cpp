// The pre-migration backup on real SQLite workspaces in temporary folders:
// the four on-disk states, the receipt's exact text and its proof, the
// cache's four file facts, a second process writing during the copy, and a
// child killed at each step of making the backup. Each case starts from its
// own VerificationCache, as a new process would.
#include "user_profiles/legacy_backup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/failpoint.h"
#include "crypto/sha256.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::legacy_backup {
namespace legacy_backup_test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    auto text = test::read_text_file(path);
    return text ? *text : std::string("<unreadable>");
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class LegacyBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("talix-legacy-backup");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        fs::create_directories(m_root / "system");
    }

    fs::path database() const { return m_root / "system" / "talix.db"; }
    fs::path folder() const { return backup_folder(m_root); }
    fs::path snapshot() const { return folder() / "talix.db.sqlite3"; }
    fs::path receipt_file() const { return folder() / "receipt.json"; }

    // A WAL database whose last rows are still only in the WAL file while
    // the connection stays open: the copy must include them.
    storage::Connection make_wal_database(int rows) {
        auto db = storage::Connection::open(database().string());
        EXPECT_TRUE(db) << db.error();
        EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                             "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
        EXPECT_TRUE(db->exec("BEGIN"));
        for (int i = 0; i < rows; ++i)
            EXPECT_TRUE(db->execute("INSERT INTO notes (body) VALUES (?)", std::string(200, 'a' + i % 26)));
        EXPECT_TRUE(db->exec("COMMIT"));
        return std::move(*db);
    }

    std::int64_t rows_in(const fs::path& path) {
        auto db = storage::Connection::open(path.string());
        EXPECT_TRUE(db) << db.error();
        auto count = db->query_one("SELECT count(*) FROM notes", [](const storage::Statement& r) { return r.column_int64(0); });
        EXPECT_TRUE(count && *count);
        return count && *count ? **count : -1;
    }

    Result<std::optional<LegacyBackupReceipt>> ensure(VerificationCache& cache) {
        return ensure_pre_migration_backup(m_root, cache);
    }

    void expect_fails_with(VerificationCache& cache, std::string_view detail) {
        auto result = ensure(cache);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::string(BACKUP_NOT_PROVEN_PREFIX) + std::string(detail));
    }

    std::optional<test::TempDir> m_dir;
    fs::path m_root;
};

TEST_F(LegacyBackupTest, NewWorkspaceNeedsNoBackupAndCreatesNothing) {
    VerificationCache cache;
    auto result = ensure(cache);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(fs::exists(m_root / "system" / "legacy-backups"));
}

TEST_F(LegacyBackupTest, FirstCallCopiesTheWalDatabaseWithAnExactReceipt) {
    storage::Connection live = make_wal_database(50);
    VerificationCache cache;
    auto result = ensure(cache);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    const LegacyBackupReceipt& made = **result;

    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder().parent_path()), 0700u);
    EXPECT_EQ(mode_of(snapshot()), 0600u);
    EXPECT_EQ(mode_of(receipt_file()), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"receipt.json", "talix.db.sqlite3"}));
    EXPECT_EQ(rows_in(snapshot()), 50);

    const std::string bytes = read_text(snapshot());
    const std::string digest = crypto::sha256_hex(bytes);
    EXPECT_EQ(made.sha256, digest);
    EXPECT_EQ(made.byte_length, bytes.size());
    EXPECT_EQ(made.captured_at.size(), 24u) << made.captured_at;
    const std::string expected = "{\n  \"version\": 1,\n  \"receiptId\": \"legacy-backup.account-authority-v1." + digest +
                                 "\",\n  \"status\": \"complete\",\n  \"sourceDatabase\": \"system/talix.db\",\n"
                                 "  \"backupFile\": \"talix.db.sqlite3\",\n  \"sha256\": \"" + digest +
                                 "\",\n  \"byteLength\": " + std::to_string(bytes.size()) +
                                 ",\n  \"sqliteIntegrity\": \"ok\",\n  \"capturedAt\": \"" + made.captured_at +
                                 "\"\n}\n";
    EXPECT_EQ(read_text(receipt_file()), expected);

    // The snapshot stays the copy from before the first migration.
    ASSERT_TRUE(live.exec("INSERT INTO notes (body) VALUES ('later')"));
    VerificationCache next_process;
    auto again = ensure(next_process);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(**again, made);
    EXPECT_EQ(read_text(receipt_file()), expected);
}

TEST_F(LegacyBackupTest, CacheHitsOnlyWhileTheFourFileFactsHold) {
    make_wal_database(20);
    VerificationCache cache;
    ASSERT_TRUE(ensure(cache));

    // Damage the snapshot in place and put its modification time back: the
    // cached call does not read it, a new process proves and refuses it.
    struct stat before {};
    ASSERT_EQ(::stat(snapshot().c_str(), &before), 0);
    std::string bytes = read_text(snapshot());
    bytes[bytes.size() - 10] ^= 0x5a;
    write_text(snapshot(), bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, snapshot().c_str(), times, 0), 0);
    EXPECT_TRUE(ensure(cache));
    VerificationCache fresh;
    expect_fails_with(fresh, RECEIPT_MISMATCH);

    // A new modification time forces the full proof in the same cache.
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec, (before.st_mtim.tv_nsec + 1) % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, snapshot().c_str(), later, 0), 0);
    expect_fails_with(cache, RECEIPT_MISMATCH);
}

TEST_F(LegacyBackupTest, ChangedReceiptSizeForcesTheProof) {
    make_wal_database(5);
    VerificationCache cache;
    ASSERT_TRUE(ensure(cache));
    write_text(receipt_file(), replaced(read_text(receipt_file()), "\"status\": \"complete\"", "\"status\": \"done\""));
    expect_fails_with(cache, RECEIPT_MISMATCH);
}

TEST_F(LegacyBackupTest, StalePartialsAreRemovedBeforeANewCopy) {
    make_wal_database(5);
    fs::create_directories(folder());
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        write_text(snapshot().string() + ".partial" + suffix, "left by a killed attempt");
    write_text(folder() / "receipt.json.partial", "half a receipt");
    VerificationCache cache;
    auto result = ensure(cache);
    ASSERT_TRUE(result) << result.error();
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_TRUE(entry.path().filename() == "receipt.json" || entry.path().filename() == "talix.db.sqlite3")
            << entry.path();
    EXPECT_EQ(rows_in(snapshot()), 5);
}

TEST_F(LegacyBackupTest, SnapshotWithoutReceiptGetsOneFromItsOwnFacts) {
    make_wal_database(5);
    VerificationCache cache;
    ASSERT_TRUE(ensure(cache));
    fs::remove(receipt_file());
    const timespec times[2] = {{0, UTIME_OMIT}, {1772356542, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, snapshot().c_str(), times, 0), 0);
    VerificationCache next_process;
    auto result = ensure(next_process);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)->captured_at, "2026-03-01T09:15:42.123Z");
    EXPECT_NE(read_text(receipt_file()).find("\"capturedAt\": \"2026-03-01T09:15:42.123Z\""), std::string::npos);
    EXPECT_EQ(mode_of(receipt_file()), 0600u);
}

TEST_F(LegacyBackupTest, ReceiptWithoutSnapshotFailsAndMakesNoSnapshot) {
    make_wal_database(5);
    VerificationCache cache;
    ASSERT_TRUE(ensure(cache));
    fs::remove(snapshot());
    VerificationCache next_process;
    expect_fails_with(next_process, SNAPSHOT_MISSING);
    EXPECT_FALSE(fs::exists(snapshot()));
    EXPECT_FALSE(fs::exists(snapshot().string() + ".partial"));
}

TEST_F(LegacyBackupTest, EditedReceiptsAreProvenOrRefusedAndNeverRewritten) {
    make_wal_database(5);
    VerificationCache first;
    auto made = ensure(first);
    ASSERT_TRUE(made && *made);
    const std::string original = read_text(receipt_file());
    const std::string digest = (*made)->sha256;
    const std::string length = std::to_string((*made)->byte_length);
    const std::string mismatch(RECEIPT_MISMATCH);
    struct Case {
        const char* name;
        std::string text;
        std::string detail;  // empty: the proof passes
    };
    const std::vector<Case> cases = {
        {"sha256 edited", replaced(original, "\"sha256\": \"" + digest, "\"sha256\": \"0" + digest.substr(1)), mismatch},
        {"byteLength edited", replaced(original, "\"byteLength\": " + length, "\"byteLength\": 1" + length), mismatch},
        {"receiptId edited", replaced(original, "account-authority-v1.", "account-authority-v2."), mismatch},
        {"backupFile edited", replaced(original, "\"talix.db.sqlite3\"", "\"talix.db\""), mismatch},
        {"status edited", replaced(original, "\"complete\"", "\"pending\""), mismatch},
        {"version edited", replaced(original, "\"version\": 1", "\"version\": 2"), mismatch},
        {"integrity edited", replaced(original, "\"ok\"", "\"OK\""), mismatch},
        {"capturedAt edited", replaced(original, "\"capturedAt\": \"", "\"capturedAt\": \"1999"), ""},
        {"unknown key added", replaced(original, "{\n", "{\n  \"note\": [1, 2],\n"), ""},
        {"not JSON", "{\"version\": 1,", "backup receipt is invalid: "},
        {"a key missing", replaced(original, "  \"status\": \"complete\",\n", ""),
         "backup receipt is invalid: missing field `status`"},
        {"a key twice", replaced(original, "{\n", "{\n  \"status\": \"complete\",\n"), "backup receipt is invalid: "},
        {"an array", "[1]", "backup receipt is invalid: the receipt is not an object"},
        {"byteLength negative", replaced(original, "\"byteLength\": " + length, "\"byteLength\": -1"),
         "backup receipt is invalid: field `byteLength` is not an unsigned 64-bit integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(receipt_file(), c.text);
        VerificationCache cache;
        auto result = ensure(cache);
        if (c.detail.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().rfind(std::string(BACKUP_NOT_PROVEN_PREFIX) + c.detail, 0), 0u) << result.error();
        }
        EXPECT_EQ(read_text(receipt_file()), c.text);
    }
}

TEST_F(LegacyBackupTest, CorruptedSnapshotIsRefusedAndLeftAsItIs) {
    make_wal_database(200);
    VerificationCache first;
    ASSERT_TRUE(ensure(first));
    const std::string receipt_before = read_text(receipt_file());
    // A byte of the second page (the table's data): SQLite may see the
    // damage first, else the digest does.
    std::string bytes = read_text(snapshot());
    bytes[4096 + 3000] ^= 0x01;
    write_text(snapshot(), bytes);
    VerificationCache cache;
    auto result = ensure(cache);
    ASSERT_FALSE(result);
    const std::string prefix(BACKUP_NOT_PROVEN_PREFIX);
    EXPECT_TRUE(result.error() == prefix + std::string(RECEIPT_MISMATCH) ||
                result.error().rfind(prefix + "backup integrity check returned ", 0) == 0)
        << result.error();
    EXPECT_EQ(read_text(snapshot()), bytes);
    EXPECT_EQ(read_text(receipt_file()), receipt_before);
}

TEST_F(LegacyBackupTest, ASecondProcessWritingDuringTheCopyDoesNotBreakIt) {
    constexpr int ROWS = 20000;  // about 5 MB: some twenty 128-page steps
    constexpr int WRITES = 300;
    {
        storage::Connection live = make_wal_database(ROWS);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(ready[0]);
        auto db = storage::Connection::open(database().string());
        if (!db || !db->set_busy_timeout(5000)) ::_exit(3);
        for (int i = 0; i < WRITES; ++i) {
            if (!db->exec("BEGIN IMMEDIATE; INSERT INTO notes (body) VALUES (hex(randomblob(100))); COMMIT;")) ::_exit(4);
            if (i == 0 && (::write(ready[1], "x", 1) != 1 || ::close(ready[1]) != 0)) ::_exit(5);
            ::usleep(1000);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer has started writing";
    ::close(ready[0]);
    VerificationCache cache;
    auto result = ensure(cache);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A consistent copy at some commit of the writer.
    EXPECT_GE(rows_in(snapshot()), ROWS + 1);
    EXPECT_LE(rows_in(snapshot()), ROWS + WRITES);
    VerificationCache next_process;
    EXPECT_TRUE(ensure(next_process));
}

// A child killed at each step of making the backup: the next call in a new
// process proves what was left or makes it again, and a receipt that was
// written is never replaced.
TEST_F(LegacyBackupTest, KillAtEachStepIsRecoveredByTheNextCall) {
    make_wal_database(100);
    for (const char* step : {"legacy_backup.partial_copied", "legacy_backup.snapshot_renamed",
                             "legacy_backup.receipt_staged", "legacy_backup.receipt_written"}) {
        SCOPED_TRACE(step);
        fs::remove_all(m_root / "system" / "legacy-backups");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(failpoint::ENVIRONMENT_VARIABLE, failpoint::setting_text(step, failpoint::Action::exit).c_str(), 1);
            VerificationCache cache;
            static_cast<void>(ensure(cache));
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), failpoint::EXIT_CODE);
        const bool had_receipt = fs::exists(receipt_file());
        const std::string receipt_before = had_receipt ? read_text(receipt_file()) : std::string();

        VerificationCache next_process;
        auto result = ensure(next_process);
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(*result);
        EXPECT_EQ(rows_in(snapshot()), 100);
        if (had_receipt) {
            EXPECT_EQ(read_text(receipt_file()), receipt_before);
        }
        EXPECT_FALSE(fs::exists(snapshot().string() + ".partial"));
    }
}

TEST_F(LegacyBackupTest, FailedReceiptSyncLeavesNoReceiptAndTheNextCallWritesOne) {
    make_wal_database(5);
    ::setenv(failpoint::ENVIRONMENT_VARIABLE,
             failpoint::setting_text("legacy_backup.receipt_sync", failpoint::Action::fail).c_str(), 1);
    VerificationCache cache;
    auto failed = ensure(cache);
    ::unsetenv(failpoint::ENVIRONMENT_VARIABLE);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind(std::string(BACKUP_NOT_PROVEN_PREFIX) + "backup receipt sync failed: ", 0), 0u);
    EXPECT_FALSE(fs::exists(receipt_file()));
    auto result = ensure(cache);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::exists(receipt_file()));
    EXPECT_FALSE(fs::exists(folder() / "receipt.json.partial"));
}

}  // namespace legacy_backup_test
}  // namespace talix::legacy_backup
