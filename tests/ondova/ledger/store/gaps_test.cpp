// Gap tracking through real pushes: the first request of a range, a repeated
// range, distinct ranges from one floor, the six-hour age at 21599 and 21600
// seconds, old metadata, the automatic recovery with its receipt and sync
// state, and repair when the missing events arrive.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ondova/ledger/store/gaps.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova::ledger::store_testing {
namespace gaps_test {

class GapsTest : public LedgerStoreTest {
protected:
    json::Value metadata(std::int64_t from, std::int64_t through) {
        const auto stored = text(fmt::format(
            "SELECT metadata_json FROM ondova_continuity_gaps WHERE missing_from = {} AND missing_through = {}", from,
            through));
        return json::parse_strict(stored.value_or("null")).value_or(nullptr);
    }
};

TEST_F(GapsTest, RequestsCountPerRangeAndPerFloor) {
    seed_stream(1, 3);
    const auto at_six = event(6);
    auto first = append(push({at_six}, "request.a"), "key.a", "2026-03-01T10:00:00Z").value();
    ASSERT_EQ(first.status, "gap-detected");
    auto meta = metadata(4, 5);
    EXPECT_EQ(meta["rangeRequestCount"], 1);
    EXPECT_EQ(meta["floorDistinctRangeCount"], 1);
    EXPECT_EQ(meta["floorFirstRequestedAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(meta["lastRequestedAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(meta["gap"], to_value(first.gaps[0]));
    EXPECT_TRUE(text("SELECT gap_id FROM ondova_continuity_gaps").value().starts_with("conflict.gap."));

    // Ten minutes later the same range: requested_at kept, count 2.
    auto again = append(push({at_six}, "request.b"), "key.b", "2026-03-01T10:10:00Z").value();
    ASSERT_EQ(again.status, "gap-detected");
    EXPECT_EQ(text("SELECT requested_at FROM ondova_continuity_gaps"), "2026-03-01T10:00:00Z");
    EXPECT_EQ(metadata(4, 5)["rangeRequestCount"], 2);
    EXPECT_EQ(metadata(4, 5)["floorDistinctRangeCount"], 1);

    // Old metadata forms.
    struct Case {
        const char* stored;
        std::int64_t next;
    } cases[] = {{R"({"requestCount":4})", 5}, {"not json", 2}, {R"({"rangeRequestCount":"7"})", 2},
                 {R"({"rangeRequestCount":9223372036854775807})", 9223372036854775807}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(db().execute("UPDATE ondova_continuity_gaps SET metadata_json = ?1", std::string(c.stored)));
        ASSERT_TRUE(append(push({at_six}, "request.c"), std::string("key.c.") + c.stored, "2026-03-01T10:11:00Z"));
        EXPECT_EQ(metadata(4, 5)["rangeRequestCount"], c.next);
    }

    // A second, longer range from the same floor counts 2 ranges; still recorded.
    auto longer = append(push({event(8)}, "request.d"), "key.d", "2026-03-01T10:12:00Z").value();
    ASSERT_EQ(longer.status, "gap-detected");
    EXPECT_EQ(metadata(4, 7)["floorDistinctRangeCount"], 2);
    EXPECT_EQ(metadata(4, 7)["floorFirstRequestedAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(metadata(4, 7)["rangeRequestCount"], 1);

    // The third distinct range recovers at once.
    auto third = append(push({event(9)}, "request.e"), "key.e", "2026-03-01T10:13:00Z").value();
    EXPECT_EQ(third.status, "accepted");
    EXPECT_TRUE(third.baseline_adopted);
    EXPECT_EQ(third.adopted_sequence, 9);
    EXPECT_TRUE(third.gaps.empty());
}

TEST_F(GapsTest, SixHoursOfOneRangeRecoverAndNotASecondEarlier) {
    struct Case {
        const char* second_push_at;
        bool recovers;
    } cases[] = {{"2026-03-01T05:59:59Z", false}, {"2026-03-01T06:00:00Z", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second_push_at);
        const std::string stream = c.recovers ? "stream.recovers" : "stream.waits";
        seed_stream(1, 2, stream);
        const auto five = event(5, stream);
        ASSERT_EQ(append(push({five}, "request.a"), "key.a." + stream, "2026-03-01T00:00:00Z").value().status,
                  "gap-detected");
        const auto receipt = append(push({five}, "request.b"), "key.b." + stream, c.second_push_at).value();
        EXPECT_EQ(receipt.status, c.recovers ? "accepted" : "gap-detected");
        EXPECT_EQ(receipt.baseline_adopted, c.recovers);
        EXPECT_EQ(highest_stream_sequence(db(), stream).value(), c.recovers ? 5 : 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger_archive WHERE stream_id = '" + stream + "'"),
                  c.recovers ? 2 : 0);
    }
    // The recovery's traces: its sealed receipt, the abandoned gap and the sync state.
    EXPECT_EQ(text("SELECT status FROM ondova_continuity_gaps WHERE stream_id = 'stream.recovers'"), "abandoned");
    EXPECT_EQ(text("SELECT status FROM ondova_continuity_gaps WHERE stream_id = 'stream.waits'"), "requested");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_receipts WHERE kind = 'auto_baseline_reset' AND "
                    "receipt_id LIKE 'receipt.continuity.auto-reset.%' AND device_id = 'device.phone' AND "
                    "receipt_json LIKE 'talix-field:v3:%'"),
              1);
    EXPECT_EQ(text("SELECT archive_reason FROM ondova_continuity_ledger_archive LIMIT 1"),
              "auto_baseline_reset_unbackfillable_gap");
    const auto state = load_ondova_sync_state(db()).value();
    EXPECT_EQ(state.last_peer_error_code, "continuity_gap_abandoned");
    EXPECT_EQ(state.last_peer_error_message,
              "Sync abandoned missing events 3 through 4 on stream.recovers; the peer could not resupply them and the "
              "desktop adopted its current sequence.");
    EXPECT_EQ(state.last_peer_error_device_id, "device.phone");
    EXPECT_EQ(state.last_peer_error_at, "2026-03-01T06:00:00Z");
}

TEST_F(GapsTest, ASecondRecoveryInTheSameSecondFailsThePush) {
    seed_stream(1, 2);
    const auto five = event(5);
    ASSERT_TRUE(append(push({five}, "request.a"), "key.a", "2026-03-01T00:00:00Z"));
    ASSERT_TRUE(append(push({five}, "request.b"), "key.b", "2026-03-01T06:00:00Z").value().baseline_adopted);
    // The phone drops its baseline; the same range is asked for again and
    // the recovery receipt id repeats within the same second.
    ASSERT_TRUE(db().execute("DELETE FROM ondova_continuity_ledger"));
    ASSERT_TRUE(db().execute("DELETE FROM ondova_continuity_ledger_archive"));
    ASSERT_TRUE(db().execute("DELETE FROM ondova_continuity_idempotency"));
    seed_stream(1, 2, PHONE_STREAM, "key.reseed");
    ASSERT_TRUE(db().execute("UPDATE ondova_continuity_gaps SET status = 'requested', requested_at = "
                             "'2026-03-01T00:00:00Z'"));
    const auto rows = snapshot();
    auto repeated = append(push({five}, "request.c"), "key.c", "2026-03-01T06:00:00Z");
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("Unable to store automatic continuity recovery receipt: ")) << repeated.error();
    EXPECT_EQ(snapshot(), rows);
}

TEST_F(GapsTest, FillingTheRangeRepairsAnyDevicesGap) {
    seed_stream(1, 2);
    ASSERT_EQ(append(push({event(5)}), "key.gap", "2026-03-01T10:00:00Z").value().status, "gap-detected");
    // Another device asked for part of it too.
    ASSERT_TRUE(db().execute(
        "INSERT INTO ondova_continuity_gaps (owner_account_ref, gap_id, device_id, stream_id, expected_sequence, "
        "observed_sequence, missing_from, missing_through, status, requested_at, metadata_json) VALUES ('account.42', "
        "'conflict.gap.tablet', 'device.tablet', 'stream.phone', 3, 4, 3, 3, 'requested', '2026-03-01T09:00:00Z', "
        "'{}')"));
    ASSERT_EQ(append(push({event(3)}), "key.three", "2026-03-01T10:01:00Z").value().status, "accepted");
    EXPECT_EQ(text("SELECT status || '|' || repaired_at FROM ondova_continuity_gaps WHERE device_id = 'device.tablet'"),
              "repaired|2026-03-01T10:01:00Z");
    EXPECT_EQ(text("SELECT status FROM ondova_continuity_gaps WHERE device_id = 'device.phone'"), "requested");
    ASSERT_EQ(append(push({event(4)}), "key.four", "2026-03-01T10:02:00Z").value().status, "accepted");
    EXPECT_EQ(text("SELECT status || '|' || repaired_at FROM ondova_continuity_gaps WHERE device_id = 'device.phone'"),
              "repaired|2026-03-01T10:02:00Z");
}

}  // namespace gaps_test
}  // namespace talix::ondova::ledger::store_testing
