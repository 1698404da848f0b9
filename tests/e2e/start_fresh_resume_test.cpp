// Start fresh stopped between its two commits, then TALIX OS started again
// in the real window: the start-up status names the run it finishes, and the
// workspace holds what a finished run leaves (the account's phone-link rows
// gone, the receipt row and file written, the journal gone).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/seeded_rows.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace start_fresh_resume_test {

namespace fs = std::filesystem;

constexpr const char* RECEIPT_ID = "receipt.start-fresh.0123456789abcdef0123456789abcdef";

class StartFreshResumeWindowTest : public SignedInWindowTest {
protected:
    const fs::path& root() const { return *m_harness->workspace_root(); }

    std::int64_t count(const std::string& sql) {
        auto n = [&]() -> Result<std::optional<std::int64_t>> {
            auto db = TRY(workspace::open_database(root()));
            return db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); });
        }();
        EXPECT_TRUE(n && *n) << sql << ": " << (n ? "no row" : n.error());
        return n && *n ? **n : -1;
    }
};

TEST_F(StartFreshResumeWindowTest, TheNextStartFinishesTheRunAndSaysSo) {
    auto closed = m_harness->close_session(test::in_build_tree(TALIX_OS_BINARY), WAIT);
    ASSERT_TRUE(closed) << closed.error();
    // What a run killed after its journal and before its workspace commit
    // leaves: the backup folder with its copy, a phone-link row of the
    // account still there, and the journal naming the receipt to write.
    const fs::path folder = root() / "backups" / "start-fresh-20260101T000000Z-0a1b2c3d";
    fs::create_directories(folder);
    std::ofstream(folder / "talix-before-reset.sqlite3") << "copy";
    {
        auto db = workspace::open_database(root());
        ASSERT_TRUE(db) << db.error();
        auto seeded = test::seed_table_row(*db, "ondova_devices", {{"owner_account_ref", "'account.7'"}}, 1);
        ASSERT_TRUE(seeded) << seeded.error();
    }
    const json receipt = {{"receiptId", RECEIPT_ID},
                          {"status", "completed"},
                          {"backupPath", (folder / "talix-before-reset.sqlite3").string()},
                          {"backupSha256", std::string(64, 'a')},
                          {"backupByteLength", 4},
                          {"sqliteIntegrity", "ok"},
                          {"cleared", json::array({{{"scope", "Continuity"}, {"rowCount", 1}}})},
                          {"preserved", json::array()},
                          {"clearRuvek", false},
                          {"clearMemory", false},
                          {"resetAt", "2026-01-01T00:00:00Z"}};
    const json journal = {{"schemaVersion", 1},     {"status", "committing"},     {"folder", folder.string()},
                          {"accountRef", "account.7"}, {"accountMemoryDatabase", nullptr}, {"receipt", receipt}};
    ASSERT_TRUE(files::atomic_write(root() / "system" / "start-fresh-journal.json", journal.dump()));

    auto reopened = open_window();
    ASSERT_TRUE(reopened) << reopened.error() << "\nlog: " << m_harness->log_tail();
    const std::string note = std::string("Start fresh did not finish; finishing now. It is complete now: receipt ") +
                             RECEIPT_ID + ".";
    auto said = wait_until("the start-up notes name the finished Start fresh", [&]() -> Result<bool> {
        auto details = TRY(texts(".startup-details li"));
        for (const auto& detail : details)
            if (detail == note) return true;
        return false;
    });
    ASSERT_TRUE(said) << failure(said.error());
    screenshot("start-fresh-finished-at-start");
    // The regression: the headline said repair work remained pending while
    // its only detail said the run was complete.
    auto status = invoke("read_workspace_repair_status", json::object());
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_EQ(status->value("message", ""),
              "TALIX OS started safely and finished the work left unfinished last time.");
    EXPECT_EQ((*status)["details"], json::array({note}));

    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_devices WHERE owner_account_ref = 'account.7'"), 0);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM receipts WHERE id = '") + RECEIPT_ID +
                    "' AND proof LIKE '%clear_memory=false%'"),
              1);
    EXPECT_TRUE(fs::exists(folder / "reset-receipt.json"));
    EXPECT_FALSE(fs::exists(root() / "system" / "start-fresh-journal.json"));
}

}  // namespace start_fresh_resume_test
}  // namespace talix::e2e
