// The gap and conflict views: the device's page list with its limit and flag,
// the account's summary list with abandoned gaps and other devices, and the
// newest conflicts opened from their sealed details.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/store/views.h"

namespace talix::ondova::ledger::store_testing {
namespace views_test {

class ViewsTest : public LedgerStoreTest {
protected:
    void add_gap(std::string_view device, std::string_view stream, std::int64_t from, std::string_view status,
                 std::string_view requested_at = "2026-03-01T00:00:00Z") {
        ASSERT_TRUE(db().execute(
            "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
            "observed_sequence, missing_from, missing_through, status, requested_at, metadata_json) VALUES "
            "('account.42', ?1, ?2, ?3, ?4, ?4 + 2, ?4, ?4 + 1, ?5, ?6, '{}')",
            fmt::format("gap.{}.{}.{}", device, stream, from), std::string(device), std::string(stream), from,
            std::string(status), std::string(requested_at)));
    }
    void add_conflict(int n) {
        ContinuityConflictReceipt c{fmt::format("conflict.sequence.{}", n), "sequence", "card.one", 1, {"event.a"}, "",
                                    "stream-sequence-out-of-order", true, json::Value::object()};
        ASSERT_TRUE(store_continuity_conflict(db(), m_keys, c, fmt::format("2026-03-01T10:00:0{}Z", n)));
    }
};

TEST_F(ViewsTest, PagesCarryEightGapsOfTheDeviceAndTheSummaryEveryOpenOne) {
    for (int n = 0; n < 8; ++n) add_gap("device.phone", n % 2 ? "stream.b" : "stream.a", 10 + n, "requested");
    auto eight = load_open_continuity_gaps(db(), "device.phone").value();
    EXPECT_EQ(eight.gaps.size(), 8U);
    EXPECT_FALSE(eight.more);
    add_gap("device.phone", "stream.a", 1, "requested");
    add_gap("device.phone", "stream.a", 2, "abandoned");
    add_gap("device.phone", "stream.a", 3, "repaired");
    add_gap("device.tablet", "stream.a", 4, "requested", "2026-02-28T00:00:00Z");
    auto nine = load_open_continuity_gaps(db(), "device.phone").value();
    ASSERT_EQ(nine.gaps.size(), 8U);
    EXPECT_TRUE(nine.more);
    EXPECT_EQ(nine.gaps.front().stream_id, "stream.a");
    EXPECT_EQ(nine.gaps.front().missing_from, 1);
    EXPECT_EQ(nine.gaps.back().stream_id, "stream.b");
    EXPECT_EQ(nine.gaps.front().missing_through, 2);
    EXPECT_EQ(nine.gaps.front().observed_sequence, 3);
    for (const auto& gap : nine.gaps) EXPECT_NE(gap.missing_from, 4);  // the tablet's

    const auto summary = load_open_ondova_continuity_gaps(db()).value();
    ASSERT_EQ(summary.size(), 11U);  // all but the repaired one
    EXPECT_EQ(summary.front().device_id, "device.tablet");
    std::size_t abandoned = 0;
    for (const auto& gap : summary) abandoned += gap.status == "abandoned";
    EXPECT_EQ(abandoned, 1U);
    json::Ordered as_json = summary.front();
    EXPECT_EQ(as_json.dump(),
              R"({"streamId":"stream.a","deviceId":"device.tablet","missingFrom":4,"missingThrough":5,)"
              R"("status":"requested","requestedAt":"2026-02-28T00:00:00Z"})");
}

// Regression: with more than eight open gaps the ninth was never listed and
// every page said hasMore; the ones no page gave yet now come first.
TEST_F(ViewsTest, GapsNoPageGaveComeFirstAndStayListedWhileOpen) {
    for (int n = 0; n < 9; ++n) add_gap("device.phone", "stream.a", 10 * (n + 1), "requested");
    auto first = load_open_continuity_gaps(db(), "device.phone").value();
    ASSERT_EQ(first.gaps.size(), 8U);
    EXPECT_TRUE(first.more_undelivered);
    for (const auto& id : first.gap_ids) ASSERT_TRUE(mark_continuity_gap_delivered(db(), id, "2026-03-01T00:00:01Z"));
    const auto second = load_open_continuity_gaps(db(), "device.phone").value();
    ASSERT_EQ(second.gaps.size(), 8U);
    EXPECT_EQ(second.gaps.front().missing_from, 90) << "the one never given";
    EXPECT_EQ(second.delivered, (std::vector<bool>{false, true, true, true, true, true, true, true}));
    EXPECT_TRUE(second.more);
    EXPECT_FALSE(second.more_undelivered) << "what is left out was given";
}

// Regression: pages carried the account's four newest conflicts every time,
// so a fifth was never given and hasMore never cleared.
TEST_F(ViewsTest, ConflictsComeOldestFirstAfterWhatThePhoneWasGiven) {
    for (int n = 1; n <= 4; ++n) add_conflict(n);
    auto four = load_recent_continuity_conflicts(db(), m_keys).value();
    EXPECT_EQ(four.conflicts.size(), 4U);
    EXPECT_FALSE(four.more);
    add_conflict(5);
    auto five = load_recent_continuity_conflicts(db(), m_keys).value();
    ASSERT_EQ(five.conflicts.size(), 4U);
    EXPECT_TRUE(five.more);
    EXPECT_EQ(five.conflicts.front().conflict_id, "conflict.sequence.1");
    EXPECT_EQ(five.conflicts.back().conflict_id, "conflict.sequence.4");
    EXPECT_EQ(five.created_at.back(), "2026-03-01T10:00:04Z");
    EXPECT_EQ(five.conflicts.front().rule, "stream-sequence-out-of-order");
    ContinuityDeliveryMark given;
    for (std::size_t i = 0; i < five.conflicts.size(); ++i)
        given.advance(five.created_at[i], five.conflicts[i].conflict_id);
    const auto rest = load_recent_continuity_conflicts(db(), m_keys, given).value();
    ASSERT_EQ(rest.conflicts.size(), 1U);
    EXPECT_EQ(rest.conflicts[0].conflict_id, "conflict.sequence.5");
    EXPECT_FALSE(rest.more);
    given.advance(rest.created_at[0], rest.conflicts[0].conflict_id);
    EXPECT_TRUE(load_recent_continuity_conflicts(db(), m_keys, given).value().conflicts.empty());
    // Recorded again (a newer time), a conflict is given again.
    ContinuityConflictReceipt two{"conflict.sequence.2", "sequence", "card.one", 1, {"event.a"}, "",
                                  "stream-sequence-out-of-order", true, json::Value::object()};
    ASSERT_TRUE(store_continuity_conflict(db(), m_keys, two, "2026-03-01T10:00:09Z"));
    const auto again = load_recent_continuity_conflicts(db(), m_keys, given).value();
    ASSERT_EQ(again.conflicts.size(), 1U);
    EXPECT_EQ(again.conflicts[0].conflict_id, "conflict.sequence.2");

    // A detail sealed for another account's row does not open.
    const auto sealed = text("SELECT detail_json FROM ondova_continuity_conflicts WHERE conflict_id = "
                             "'conflict.sequence.1'")
                            .value();
    sign_in(43);
    ASSERT_TRUE(db().execute(
        "INSERT INTO ondova_continuity_conflicts (owner_account_ref, conflict_id, entity_id, revision, "
        "candidate_event_ids_json, winner_event_id, rule, retained, detail_json, created_at) VALUES ('account.43', "
        "'conflict.sequence.1', 'card.one', 1, '[]', '', 'r', 1, ?1, 't')",
        sealed));
    EXPECT_FALSE(load_recent_continuity_conflicts(db(), m_keys));
}

}  // namespace views_test
}  // namespace talix::ondova::ledger::store_testing
