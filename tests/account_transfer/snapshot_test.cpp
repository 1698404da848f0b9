// The safety snapshot of real databases: copies checked with sha256sum and
// SQLite, private bits, guarded-table fingerprints, a snapshot taken while
// another process writes the source, expiry at the retention edge, and the
// refusals (ids, a symbolic-link source, a source outside the workspace)
// that leave no snapshot folder behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account_transfer/files.h"
#include "account_transfer/snapshot.h"
#include "fixture.h"
#include "support/file_text.h"

namespace talix::account_transfer::snapshot {
namespace snapshot_test {

using transfer_fixture::DESTINATION;
using transfer_fixture::SOURCE;

Clock::time_point at(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

class SafetySnapshot : public ::testing::Test {
protected:
    transfer_fixture::TwoAccountWorkspace ws;
    std::filesystem::path snapshots;
    void SetUp() override {
        ws.create();
        if (HasFatalFailure()) return;
        ws.make_ledgers();
        snapshots = ws.dir->path() / "account-transfers" / "snapshots";
    }
    std::vector<std::filesystem::path> folders() {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(snapshots, ec)) out.push_back(e.path());
        return out;
    }
    unsigned mode(const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
    }
};

TEST_F(SafetySnapshot, CopiesAreVerifiedHashedPrivateAndSelfContained) {
    ws.exec("CREATE TABLE \"we\"\"ird\" (\"co\"\"l\"); INSERT INTO \"we\"\"ird\" VALUES ('1'), (NULL);");
    const auto files = migrate::database_files(ws.root, SOURCE, DESTINATION);
    ASSERT_EQ(files.size(), 3u);
    const auto manifest = take(snapshots, ws.root, files, at(1767000000));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->snapshot_id.size(), 30u);
    EXPECT_TRUE(manifest->snapshot_id.starts_with("snap-20251229T"));
    EXPECT_EQ(manifest->created_at, "2025-12-29T09:20:00Z");
    EXPECT_EQ(manifest->retain_until, "2026-01-28T09:20:00Z");
    const auto folder = snapshots / manifest->snapshot_id;
    EXPECT_EQ(mode(snapshots), 0700u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "manifest.json"), 0600u);
    ASSERT_EQ(manifest->entries.size(), 3u);
    EXPECT_EQ(manifest->entries[0].path, "system/talix.db");
    EXPECT_EQ(manifest->entries[2].path, "system/memory/accounts/account.202/talix.db");
    for (const auto& entry : manifest->entries) {
        SCOPED_TRACE(entry.file);
        const auto copy = folder / entry.file;
        EXPECT_EQ(mode(copy), 0600u);
        EXPECT_EQ(std::filesystem::file_size(copy), entry.size);
        auto summed = talix::test::run_checked({"sha256sum", copy.string()});
        ASSERT_TRUE(summed) << summed.error();
        EXPECT_EQ(summed->substr(0, 64), entry.sha256);
        auto journal_mode = talix::test::run_checked({"sqlite3", copy.string(), "PRAGMA journal_mode"});
        ASSERT_TRUE(journal_mode) << journal_mode.error();
        EXPECT_EQ(*journal_mode, "delete\n");
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "db-000.sqlite-wal"));
    // The manifest on disk reads back as what take returned.
    std::ifstream in(folder / "manifest.json");
    const std::string text = ::talix::test::stream_text(in);
    EXPECT_EQ(read_manifest(text).value(), *manifest);
    EXPECT_NE(text.back(), '\n');

    bool weird = false;
    const auto known = migrate::phase_one_table_names();
    for (const auto& table : manifest->guarded_tables) {
        EXPECT_EQ(std::find(known.begin(), known.end(), table.table), known.end()) << table.table;
        if (table.table == "we\"ird") {
            weird = true;
            EXPECT_EQ(table.rows, 2);
            EXPECT_EQ(table.database, "system/talix.db");
        }
    }
    EXPECT_TRUE(weird);

    // Row order does not change a table's digest; a changed value does.
    const auto original = fingerprint_table(folder / "db-000.sqlite", "we\"ird");
    ws.exec("DELETE FROM \"we\"\"ird\"; INSERT INTO \"we\"\"ird\" VALUES (NULL), ('1');");
    const auto second = take(snapshots, ws.root, {ws.database()}, at(1767000001));
    ASSERT_TRUE(second) << second.error();
    const auto reordered = fingerprint_table(snapshots / second->snapshot_id / "db-000.sqlite", "we\"ird");
    ASSERT_TRUE(original && reordered);
    EXPECT_EQ(original->digest, reordered->digest);
    ws.exec("UPDATE \"we\"\"ird\" SET \"co\"\"l\" = 1 WHERE \"co\"\"l\" = '1'");  // TEXT '1' becomes INTEGER 1
    const auto third = take(snapshots, ws.root, {ws.database()}, at(1767000002));
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(fingerprint_table(snapshots / third->snapshot_id / "db-000.sqlite", "we\"ird")->digest, original->digest);
}

TEST_F(SafetySnapshot, ASnapshotTakenWhileAnotherProcessWritesTheSource) {
    ws.exec("CREATE TABLE busy (n INTEGER)");
    const auto stop = ws.dir->path() / "stop";
    const std::string script =
        "import sqlite3, sys, pathlib\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\n"
        "db.execute('PRAGMA journal_mode=WAL')\n"
        "i = 0\n"
        "while not pathlib.Path(sys.argv[2]).exists():\n"
        "    db.execute('INSERT INTO busy VALUES (?)', (i,)); i += 1\n";
    talix::test::SpawnOptions options;
    options.argv = {"python3", "-c", script, ws.database().string(), stop.string()};
    auto writer = talix::test::ChildProcess::spawn(options);
    ASSERT_TRUE(writer) << writer.error();
    // Wait until the writer is under way.
    for (int i = 0; i < 2000 && ws.count("SELECT COUNT(*) FROM busy") < 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto manifest = take(snapshots, ws.root, {ws.database()}, at(1767000000));
    std::ofstream(stop) << "stop";
    ASSERT_TRUE(writer->wait_exit(std::chrono::seconds(30)));
    ASSERT_TRUE(manifest) << manifest.error();
    const auto copy = snapshots / manifest->snapshot_id / "db-000.sqlite";
    auto summed = talix::test::run_checked({"sha256sum", copy.string()});
    ASSERT_TRUE(summed) << summed.error();
    EXPECT_EQ(summed->substr(0, 64), manifest->entries[0].sha256);
    auto check = talix::test::run_checked({"sqlite3", copy.string(), "PRAGMA integrity_check"});
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(*check, "ok\n");
}

TEST_F(SafetySnapshot, ExpiryDeletesOnlyValidFoldersStrictlyPastTheirRetention) {
    const std::int64_t now = 1767000000;
    const auto plant = [&](const std::string& name, const std::string& id, std::int64_t retain_until) {
        ASSERT_TRUE(private_directory(snapshots / name));
        SnapshotManifest manifest;
        manifest.snapshot_id = id;
        manifest.created_at = rfc3339(at(retain_until - RETENTION_SECONDS));
        manifest.retain_until = rfc3339(at(retain_until));
        ASSERT_TRUE(write_private_json(snapshots / name / "manifest.json", to_json(manifest)));
    };
    plant("snap-edge", "snap-edge", now);
    plant("snap-past", "snap-past", now - 1);
    plant("snap-other", "snap-somebody-else", now - 100000);
    plant("not_a_snapshot", "not_a_snapshot", now - 100000);
    ASSERT_TRUE(private_directory(snapshots / "snap-nomanifest"));
    const auto taken = take(snapshots, ws.root, {}, at(now));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_TRUE(taken->entries.empty());
    EXPECT_TRUE(taken->guarded_tables.empty());
    EXPECT_TRUE(std::filesystem::exists(snapshots / "snap-edge"));
    EXPECT_FALSE(std::filesystem::exists(snapshots / "snap-past"));
    EXPECT_TRUE(std::filesystem::exists(snapshots / "snap-other"));
    EXPECT_TRUE(std::filesystem::exists(snapshots / "not_a_snapshot"));
    EXPECT_TRUE(std::filesystem::exists(snapshots / "snap-nomanifest"));
    // Two snapshots in the same second differ by their random suffix.
    const auto again = take(snapshots, ws.root, {}, at(now));
    ASSERT_TRUE(again);
    EXPECT_NE(again->snapshot_id, taken->snapshot_id);
}

TEST_F(SafetySnapshot, RefusalsLeaveNoSnapshotFolder) {
    struct IdCase {
        std::string id;
        bool valid;
    };
    const IdCase ids[] = {{"snap-", false},           {"snap-1", true},     {"snap-" + std::string(59, 'a'), true},
                          {"snap-" + std::string(60, 'a'), false}, {"snap_x", false}, {"snap-a/b", false},
                          {"SNAP-1", false},         {"snap-A-9", true}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        const auto dir = snapshot_dir(snapshots, c.id);
        EXPECT_EQ(dir.has_value(), c.valid);
        if (!dir) {
            EXPECT_EQ(dir.error(), "Invalid snapshot id");
        }
    }

    const auto link = ws.root / "system" / "linked.db";
    std::filesystem::create_symlink(ws.database(), link);
    const auto outside = ws.dir->path() / "outside.db";
    std::filesystem::copy_file(ws.database(), outside);
    ws.exec(ws.ledger(SOURCE), "PRAGMA journal_mode=DELETE");
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> files;
        std::string error;
    };
    const Case cases[] = {
        {"symbolic link", {ws.database(), link}, "Snapshot source must be a regular file"},
        {"outside the workspace", {outside}, "Snapshot source is outside the workspace"},
        {"missing", {ws.root / "system" / "gone.db"}, "Snapshot source is unavailable: "},
        {"not a database", {ws.root / "system"}, "Snapshot source must be a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto taken = take(snapshots, ws.root, c.files, at(1767000000));
        ASSERT_FALSE(taken);
        EXPECT_TRUE(taken.error().starts_with(c.error)) << taken.error();
        EXPECT_TRUE(folders().empty());
    }
    // A corrupt page fails the integrity check and leaves nothing either.
    const auto corrupt = ws.root / "system" / "corrupt.db";
    ws.sqlite3(corrupt, "PRAGMA page_size=1024; CREATE TABLE t (x TEXT); CREATE INDEX ti ON t (x);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 400)"
                        " INSERT INTO t SELECT printf('%0100d', i) FROM n;");
    {
        std::fstream f(corrupt, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1024 * 3 + 200);
        const std::string junk(300, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const auto taken = take(snapshots, ws.root, {corrupt}, at(1767000000));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(folders().empty());
}

}  // namespace snapshot_test
}  // namespace talix::account_transfer::snapshot
