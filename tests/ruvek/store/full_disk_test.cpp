// Reading Ruvek on a full disk: the workspace database on a 64 MB tmpfs with
// every block taken. An opening finds a run no thread executes any more; its
// interruption cannot be written then, yet the conversation reads back
// whole, and the next opening once space is back marks the run interrupted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "open_store_fixture.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"

namespace talix::ruvek::store {
namespace full_disk_test {

class RuvekOnAFullDisk : public testing_support::OpenRuvekStoreTest {
protected:
    void SetUp() override {
        if (!talix::test::SmallDisk::available()) GTEST_SKIP() << "needs root for a private tmpfs";
        auto disk = talix::test::SmallDisk::mount(64);
        ASSERT_TRUE(disk) << disk.error();
        m_disk.emplace(std::move(*disk));
        m_env.set("TMPDIR", m_disk->path().string());
        OpenRuvekStoreTest::SetUp();
    }

    // Takes every block, with the log emptied first so that any write must
    // grow a file.
    void fill_disk() {
        auto checkpoint = db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint) << checkpoint.error();
        ASSERT_TRUE(m_disk->fill());
    }

    talix::test::ScopedEnv m_env;
    std::optional<talix::test::SmallDisk> m_disk;
};

TEST_F(RuvekOnAFullDisk, AConversationReadsOnAFullDiskAndItsRunIsMarkedOnceSpaceIsBack) {
    const types::RuvekRun run = running("req-1");
    ASSERT_EQ(text("SELECT status FROM ruvek_runs WHERE run_id = '" + run.run_id + "'"), "running");
    fill_disk();
    if (HasFatalFailure()) return;

    // The regression: the opening failed with "Unable to commit Ruvek
    // interruption recovery: database or disk is full" and nothing was read.
    auto reading = open_store();
    ASSERT_TRUE(reading) << reading.error();
    auto view = reading->conversation(run.conversation_id);
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ(view->runs.size(), 1u);
    EXPECT_EQ(view->messages.size(), 1u);
    EXPECT_EQ(text("SELECT status FROM ruvek_runs WHERE run_id = '" + run.run_id + "'"), "running");

    ASSERT_TRUE(m_disk->release());
    auto again = open_store();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(text("SELECT status || ':' || error_code FROM ruvek_runs WHERE run_id = '" + run.run_id + "'"),
              "failed:runtime_interrupted");
    auto after = again->conversation(run.conversation_id);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->messages.size(), 1u);
}

}  // namespace full_disk_test
}  // namespace talix::ruvek::store
