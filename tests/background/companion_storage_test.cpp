// The companion's settings and activity rows and the phone link's counts,
// on a real SQLite file.
#include <gtest/gtest.h>

#include "background/storage.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace companion_storage_test {

using namespace talix;
namespace bs = talix::background::storage;

class CompanionStorage : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("companion-storage");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto db = storage::Connection::open(m_dir->file("talix.db"));
        ASSERT_TRUE(db) << db.error();
        m_db.emplace(std::move(*db));
        ASSERT_TRUE(bs::initialize_schema(*m_db));
    }

    // The three phone link tables with the columns the counts read.
    void create_phone_link_tables() {
        ASSERT_TRUE(m_db->exec(
            "CREATE TABLE ondova_trusted_devices (device_id TEXT, owner_account_ref TEXT, state TEXT, revoked_at TEXT);"
            "CREATE TABLE ondova_continuity_receipts (receipt_id TEXT, owner_account_ref TEXT, kind TEXT, status TEXT);"
            "CREATE TABLE ondova_continuity_ledger (event_id TEXT, owner_account_ref TEXT, occurred_at TEXT);"));
    }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
};

TEST_F(CompanionStorage, StartsCountAndKeepSavedSettings) {
    auto first = bs::record_startup(*m_db, "device-a");
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->close_to_tray);
    EXPECT_FALSE(first->launch_at_login_desired);
    EXPECT_FALSE(first->notifications_enabled);
    EXPECT_EQ(first->start_count, 1);
    ASSERT_TRUE(first->last_started_at);
    EXPECT_EQ(*first->last_started_at, first->updated_at);
    EXPECT_EQ(first->updated_at.size(), 20u);

    auto saved = *first;
    saved.close_to_tray = true;
    saved.notifications_enabled = true;
    saved.last_error = "Continuity could not start. Open Sync for repair details.";
    ASSERT_TRUE(bs::save_settings(*m_db, saved));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(bs::record_startup(*m_db, "device-a"));
    auto tenth = bs::load_settings(*m_db, "device-a");
    ASSERT_TRUE(tenth) << tenth.error();
    EXPECT_EQ(tenth->start_count, 10);
    EXPECT_TRUE(tenth->close_to_tray);
    EXPECT_FALSE(tenth->launch_at_login_desired);
    EXPECT_TRUE(tenth->notifications_enabled);
    EXPECT_EQ(tenth->last_error, saved.last_error) << "a start must not clear the listener's error";
}

TEST_F(CompanionStorage, SettingsErrorsAndSaveWithoutRow) {
    EXPECT_EQ(bs::load_settings(*m_db, "nobody").error(), bs::SETTINGS_MISSING);
    bs::BackgroundSettingsRecord ghost;
    ghost.device_id = "nobody";
    ghost.close_to_tray = true;
    ghost.updated_at = "x";
    EXPECT_TRUE(bs::save_settings(*m_db, ghost)) << "saving for a device without a row reports success";
    EXPECT_EQ(bs::load_settings(*m_db, "nobody").error(), bs::SETTINGS_MISSING) << "and writes nothing";

    ASSERT_TRUE(m_db->exec("DROP TABLE desktop_background_companion"));
    EXPECT_EQ(bs::load_settings(*m_db, "device-a").error(), bs::SETTINGS_READ_FAILED);
    EXPECT_EQ(bs::record_startup(*m_db, "device-a").error(), bs::STARTUP_FAILED);
    EXPECT_EQ(bs::save_settings(*m_db, ghost).error(), bs::SETTINGS_SAVE_FAILED);
    ASSERT_TRUE(bs::initialize_schema(*m_db)) << "the schema can be created again";
}

TEST_F(CompanionStorage, ContinuityFactsCountEachFactAlone) {
    // No phone link tables at all: every fact is 0 or absent, no error.
    auto empty = bs::continuity_facts(*m_db, "account.1");
    EXPECT_EQ(empty.trusted_device_count, 0);
    EXPECT_EQ(empty.pending_outbound_count, 0);
    EXPECT_FALSE(empty.last_continuity_event_at);
    EXPECT_EQ(bs::trusted_device_count(*m_db, "account.1"), 0) << "the tray's count of a missing table";

    create_phone_link_tables();
    ASSERT_TRUE(m_db->exec(
        "INSERT INTO ondova_trusted_devices VALUES ('p1','account.1','trusted',NULL),"
        "('p2','account.1','trusted','2026-01-01T00:00:00Z'),('p3','account.1','revoked',NULL),"
        "('p4','account.2','trusted',NULL);"
        "INSERT INTO ondova_continuity_receipts VALUES ('r1','account.1','desktop-outbox','queued'),"
        "('r2','account.1','desktop-outbox','delivered'),('r3','account.1','phone-inbox','queued'),"
        "('r4','account.1','desktop-outbox','failed');"));
    auto facts = bs::continuity_facts(*m_db, "account.1");
    EXPECT_EQ(facts.trusted_device_count, 1) << "the revoked phone is not counted";
    EXPECT_EQ(facts.pending_outbound_count, 2);
    EXPECT_FALSE(facts.last_continuity_event_at) << "no ledger rows: no latest event";
    // The tray's own count agrees with the facts, account by account.
    EXPECT_EQ(bs::trusted_device_count(*m_db, "account.1"), 1);
    EXPECT_EQ(bs::trusted_device_count(*m_db, "account.2"), 1);
    EXPECT_EQ(bs::trusted_device_count(*m_db, "account.3"), 0);

    ASSERT_TRUE(m_db->exec("INSERT INTO ondova_continuity_ledger VALUES ('e1','account.1','2026-03-01T00:00:00Z'),"
                           "('e2','account.1','2026-04-01T00:00:00Z'),('e3','account.2','2027-01-01T00:00:00Z')"));
    // One missing table takes only its own fact with it.
    ASSERT_TRUE(m_db->exec("DROP TABLE ondova_continuity_receipts"));
    facts = bs::continuity_facts(*m_db, "account.1");
    EXPECT_EQ(facts.trusted_device_count, 1);
    EXPECT_EQ(facts.pending_outbound_count, 0);
    EXPECT_EQ(facts.last_continuity_event_at, "2026-04-01T00:00:00Z");
}

TEST_F(CompanionStorage, ContinuitySignalUpsertKeepsOrMovesTheNotificationTime) {
    auto none = bs::load_account_activity(*m_db, "account.1", "device-a");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    auto first = bs::record_continuity_signal(*m_db, "account.1", "device-a", true,
                                              std::string("A desktop notification could not be displayed."));
    ASSERT_TRUE(first && *first) << (first ? "no row" : first.error());
    EXPECT_EQ((*first)->last_notification_at, (*first)->last_continuity_signal_at);
    EXPECT_EQ((*first)->last_error, "A desktop notification could not be displayed.");

    // Backdate the row so a later write is visibly later.
    ASSERT_TRUE(m_db->exec("UPDATE desktop_background_account_activity SET last_continuity_signal_at = "
                           "'2020-01-01T00:00:00Z', last_notification_at = '2020-01-01T00:00:00Z'"));
    auto quiet = bs::record_continuity_signal(*m_db, "account.1", "device-a", false, std::nullopt);
    ASSERT_TRUE(quiet && *quiet);
    EXPECT_EQ((*quiet)->last_notification_at, "2020-01-01T00:00:00Z") << "no notification keeps the earlier time";
    EXPECT_NE((*quiet)->last_continuity_signal_at, "2020-01-01T00:00:00Z");
    EXPECT_FALSE((*quiet)->last_error) << "an absent error clears the earlier one";

    auto other = bs::load_account_activity(*m_db, "account.2", "device-a");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other) << "rows are per account";

    ASSERT_TRUE(m_db->exec("DROP TABLE desktop_background_account_activity"));
    EXPECT_EQ(bs::load_account_activity(*m_db, "account.1", "device-a").error(), bs::ACTIVITY_READ_FAILED);
    EXPECT_EQ(bs::record_continuity_signal(*m_db, "account.1", "device-a", true, std::nullopt).error(),
              bs::SIGNAL_WRITE_FAILED);
}

}  // namespace companion_storage_test
