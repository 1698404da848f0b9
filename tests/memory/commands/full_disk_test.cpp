// The memory commands with the workspace on a 64 MB disk that fills up and
// is freed again, through the real dispatcher, keyring and ledger: a record
// write and a folder import on the full disk are refused in plain words,
// what was stored before reads back unchanged, and both work again as soon
// as space is back, in the same process. The free-space check itself is a
// table over the expected size of a walked folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "memory/commands/import_space.h"
#include "support/small_disk.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace full_disk_test {

namespace fs = std::filesystem;

TEST(ImportSpaceTest, AnImportIsRefusedWhenLessThanItsExpectedSizeIsFree) {
    folder_import::FolderScan scan;
    scan.markdown_bytes = 6784512;  // 300 notes, 6.47 MiB
    scan.asset_bytes = 1048576;
    const std::uint64_t needed = scan.markdown_bytes * MARKDOWN_STORAGE_FACTOR +
                                 scan.asset_bytes * ASSET_STORAGE_FACTOR + IMPORT_SPACE_MARGIN;
    EXPECT_EQ(expected_import_bytes(scan), needed);
    const std::pair<std::uint64_t, bool> cases[] = {
        {needed, true}, {needed + 1, true}, {needed - 1, false}, {0, false}};
    for (const auto& [available, allowed] : cases) {
        SCOPED_TRACE(available);
        auto checked = check_import_space(scan, available);
        EXPECT_EQ(checked.has_value(), allowed);
        if (!allowed)
            EXPECT_TRUE(checked.error().starts_with("Not enough free disk space to import this folder: it needs about "))
                << checked.error();
    }
    // Sizes near the top of the range do not wrap around to a small need.
    folder_import::FolderScan huge;
    huge.markdown_bytes = UINT64_MAX / 2;
    huge.asset_bytes = UINT64_MAX / 2;
    EXPECT_EQ(expected_import_bytes(huge), UINT64_MAX);
    EXPECT_FALSE(check_import_space(huge, UINT64_MAX - 1));
}

class MemoryOnAFullDisk : public MemoryViewsFixture {
protected:
    void SetUp() override {
        if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
        auto disk = talix::test::SmallDisk::mount(64);
        ASSERT_TRUE(disk) << disk.error();
        m_disk.emplace(std::move(*disk));
        // The vault to import lives on the ordinary disk, made before the
        // workspace folder moves onto the small one.
        auto outside = talix::test::TempDir::create("talix-full-disk-vault");
        ASSERT_TRUE(outside) << outside.error();
        m_outside.emplace(std::move(*outside));
        for (int i = 0; i < 20; ++i) {
            const fs::path note = m_outside->path() / ("note-" + std::to_string(i) + ".md");
            std::ofstream(note) << "# Note " << i << "\n\nSuppliers ship on Mondays.\n";
        }
        m_env.set("TMPDIR", m_disk->path().string());
        MemoryViewsFixture::SetUp();
        if (HasFatalFailure()) return;
        m_state->with_artifact_workspace_root(m_root);
    }

    Answer import() {
        return call("import_knowledge_folder",
                    json::Value{{"accountRef", "account.7"}, {"path", m_outside->path().string()}});
    }

    std::vector<std::string> stored_ids() {
        auto answer = call("read_memory_records", json::Value::object());
        EXPECT_TRUE(answer.ok) << answer.error();
        std::vector<std::string> ids;
        if (!answer.ok) return ids;
        for (const auto& record : answer.value) ids.push_back(record.value("memoryId", ""));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::optional<talix::test::SmallDisk> m_disk;
    std::optional<talix::test::TempDir> m_outside;
};

TEST_F(MemoryOnAFullDisk, WritesAreRefusedPlainlyReadsWorkAndBothResumeOnceSpaceIsBack) {
    write_record("memory.before", "fact", "Before", "Stored before the disk filled.", json::Value::object());
    const auto before = stored_ids();
    ASSERT_FALSE(before.empty());

    // The ledger's log emptied first, so that any write must grow a file.
    {
        auto ledger = storage::Connection::open(ledger_path(7).string());
        ASSERT_TRUE(ledger) << ledger.error();
        auto checkpoint = ledger->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint) << checkpoint.error();
    }
    ASSERT_TRUE(m_disk->fill());
    json::Value mutation = {{"memoryId", "memory.during"},     {"kind", "fact"},
                            {"title", "During"},               {"markdown", "Written on a full disk."},
                            {"data", json::Value::object()},   {"fieldClassification", "standard"},
                            {"confidence", 0.9},               {"assertionState", "active"},
                            {"expectedRevision", 0}};
    auto refused = call("write_memory_record", json::Value{{"mutation", mutation}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.error().find(files::FULL_DISK_SENTENCE), std::string::npos) << refused.error();
    auto import_refused = import();
    ASSERT_FALSE(import_refused.ok);
    EXPECT_TRUE(import_refused.error().starts_with("Not enough free disk space to import this folder"))
        << import_refused.error();
    // What was stored reads back as it was.
    EXPECT_EQ(stored_ids(), before);

    ASSERT_TRUE(m_disk->release());
    auto written = call("write_memory_record", json::Value{{"mutation", mutation}});
    EXPECT_TRUE(written.ok) << written.error();
    auto imported = import();
    ASSERT_TRUE(imported.ok) << imported.error();
    EXPECT_EQ(imported.value.value("imported", 0), 20);
    const auto after = stored_ids();
    EXPECT_NE(std::find(after.begin(), after.end(), "memory.before"), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "memory.during"), after.end());
}

}  // namespace full_disk_test
}  // namespace talix::memory::commands::test
