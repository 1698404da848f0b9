// Cursors that follow a page, the cursor check and conflict ids.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ondova/ledger/cursor.h"
#include "ondova/ledger/hashing.h"

namespace talix::ondova::ledger {
namespace cursor_test {

ContinuityEventEnvelope event(std::string stream, std::int64_t sequence, std::string id) {
    ContinuityEventEnvelope e;
    e.stream_id = std::move(stream);
    e.stream_sequence = sequence;
    e.event_id = std::move(id);
    e.hlc = {"2026-03-01T09:15:02Z", sequence, "node.phone"};
    return e;
}

ContinuityCursor start(std::string stream) { return {std::move(stream), 2, "e.two", std::nullopt, "opaque-token"}; }

TEST(ContinuityCursors, NextCursorFollowsTheLastEventOfItsStream) {
    const std::vector<ContinuityEventEnvelope> page = {event("stream.a", 3, "e.three"), event("stream.b", 9, "b.nine"),
                                                       event("stream.a", 5, "e.five")};
    const auto next = next_continuity_cursor(start("stream.a"), page);
    EXPECT_EQ(next.stream_id, "stream.a");
    EXPECT_EQ(next.last_sequence, 5);
    EXPECT_EQ(next.last_event_id, "e.five");
    EXPECT_EQ(next.last_hlc, (ContinuityHlc{"2026-03-01T09:15:02Z", 5, "node.phone"}));
    EXPECT_EQ(next.opaque, "cursor_" + continuity_hash("stream.a:5:e.five").substr(0, 16));
    EXPECT_EQ(next.opaque.size(), 23U);
    EXPECT_EQ(next_continuity_cursor(start("stream.b"), page), next_continuity_cursor(start("stream.b"), page));

    for (const auto& unchanged : {std::vector<ContinuityEventEnvelope>{}, std::vector{event("stream.b", 1, "b.one")}}) {
        EXPECT_EQ(next_continuity_cursor(start("stream.a"), unchanged), start("stream.a"));
    }
}

TEST(ContinuityCursors, CheckRefusesTheFirstBadMember) {
    const ContinuityCursor good{"stream.a", 0, std::nullopt, std::nullopt, std::string(8, 'o')};
    const struct {
        const char* name;
        std::function<void(ContinuityCursor&)> change;
        const char* error;  // empty: passes
    } cases[] = {
        {"as is", [](auto&) {}, ""},
        {"opaque of 160", [](auto& c) { c.opaque = std::string(160, 'o'); }, ""},
        {"opaque of 7", [](auto& c) { c.opaque = std::string(7, 'o'); }, "Continuity cursor is invalid"},
        {"opaque of 161", [](auto& c) { c.opaque = std::string(161, 'o'); }, "Continuity cursor is invalid"},
        {"sequence -1", [](auto& c) { c.last_sequence = -1; }, "Continuity cursor is invalid"},
        {"bad stream before bad sequence",
         [](auto& c) {
             c.stream_id = "Stream";
             c.last_sequence = -1;
         },
         "Continuity cursor.streamId is not a contract identifier"},
        {"sequence 5 without event id", [](auto& c) { c.last_sequence = 5; }, ""},
        {"event id with upper case", [](auto& c) { c.last_event_id = "e.One"; },
         "Continuity cursor.lastEventId is not a contract identifier"},
        {"hlc node id", [](auto& c) { c.last_hlc = ContinuityHlc{"2026-03-01T09:15:02Z", 0, "N"}; },
         "Continuity cursor.lastHlc.nodeId is not a contract identifier"},
        {"hlc counter -1", [](auto& c) { c.last_hlc = ContinuityHlc{"2026-03-01T09:15:02Z", -1, "node.a"}; },
         "Continuity cursor HLC is invalid"},
        {"hlc wall time not RFC 3339", [](auto& c) { c.last_hlc = ContinuityHlc{"2026-03-01 09:15:02", 0, "node.a"}; },
         "Continuity cursor HLC is invalid"},
        // Regression: years past 2262 overflowed the clock's nanoseconds.
        {"hlc wall time in year 9999",
         [](auto& c) { c.last_hlc = ContinuityHlc{"9999-12-31T23:59:59.999999999Z", 0, "node.a"}; }, ""},
        {"hlc wall time in year 0000", [](auto& c) { c.last_hlc = ContinuityHlc{"0000-01-01T00:00:00+23:59", 0, "node.a"}; },
         ""},
        {"hlc wall time with offset and fraction",
         [](auto& c) { c.last_hlc = ContinuityHlc{"2026-03-01T09:15:02.123456789-07:30", 0, "node.a"}; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cursor = good;
        c.change(cursor);
        const auto checked = validate_continuity_cursor(cursor);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(ContinuityCursors, ConflictIdsAreKeyAndTwentyFourDigits) {
    const std::string id = continuity_conflict_id(CONFLICT_EVENT_ID, "event.one");
    EXPECT_EQ(id.size(), 42U);
    EXPECT_EQ(id, "conflict.event-id." + continuity_hash("event.one").substr(0, 24));
    EXPECT_EQ(continuity_conflict_id(CONFLICT_EVENT_ID, "event.one"), id);
    EXPECT_NE(continuity_conflict_id(CONFLICT_EVENT_ID, "event.onf"), id);
    EXPECT_TRUE(continuity_conflict_id(GAP_RECORD, "device.phone:stream.a:3:5").starts_with("conflict.gap."));
}

TEST(ContinuityIdentifiers, ContractIdentifierBounds) {
    const struct {
        std::string value;
        bool valid;
    } cases[] = {
        {"abc", true}, {"a" + std::string(127, 'b'), true}, {"a.b", true}, {"a-0:_.z", true},
        {"ab", false}, {"a" + std::string(128, 'b'), false}, {"1ab", false}, {"aBc", false},
        {"ab c", false}, {" abc", false}, {"", false}, {"_ab", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto checked = validate_continuity_id(c.value, "origin.deviceId");
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(checked.error(), "Continuity origin.deviceId is not a contract identifier");
        }
    }
}

}  // namespace cursor_test
}  // namespace talix::ondova::ledger
