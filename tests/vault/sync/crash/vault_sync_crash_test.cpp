// Crash injection: a child runs the vault export and is stopped inside its
// transaction after its third event, or runs an application of the phone's
// projection and is stopped after its entries were written. Reopened, each
// left all or nothing, and the next call completes the work.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_authority.h"
#include "ondova/vault_continuity.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "crash_projection.h"
#include "sync_fixture.h"

namespace talix::vault {
namespace vault_sync_crash_test {

using namespace sync_fixture;

class VaultSyncCrash : public SyncSuite {
protected:
    void stop_child_at(const std::string& op, const char* failpoint) {
        const std::vector<std::string> argv = {talix::test::in_build_tree(TALIX_VAULT_SYNC_CRASH_HELPER), op};
        auto stopped = talix::test::run_to_failpoint(argv, failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
    }
    std::int64_t vault_events() {
        return count("SELECT COUNT(*) FROM ondova_continuity_ledger WHERE stream_id LIKE 'stream.vault.metadata.%'");
    }
};

TEST_F(VaultSyncCrash, AnExportStoppedAfterItsThirdEventLeavesNothingAndIsCompletedNext) {
    ASSERT_TRUE(unlock().ok);
    for (const char* label : {"One", "Two", "Three", "Four", "Five"}) {
        const auto made = create(label, std::string("sk-crash-sync-secret-") + label);
        ASSERT_TRUE(made.ok) << made.error();
    }
    stop_child_at("export", "vault.export.third_event");
    EXPECT_EQ(vault_events(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'export-sync-metadata'"), 0);
    auto database = db();
    const auto authority = accounts::authority::current(database);
    ASSERT_TRUE(authority && *authority);
    const auto written = materialize_vault_continuity_events_for_authority(database, **authority);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 5);
    EXPECT_EQ(count("SELECT MIN(stream_sequence) FROM ondova_continuity_ledger WHERE stream_id LIKE 'stream.vault.%'"), 1);
}

TEST_F(VaultSyncCrash, AnApplicationStoppedInsideItsTransactionLeavesNothingAndIsCompletedNext) {
    trust_phone();
    stop_child_at("apply", "vault.sync_apply.entries_written");
    EXPECT_EQ(sync_rows(), 0);
    auto s = open_store();
    const auto completed = apply(s, crash_projection::REQUEST_ID, crash_projection::crash_projection());
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_FALSE(completed->idempotent) << "the stopped application left no receipt";
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_remote_metadata_projection"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_tombstones"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts"), 1);
}

}  // namespace vault_sync_crash_test
}  // namespace talix::vault
