// Repeat rules and due times, pure functions over fixed times.
#include <gtest/gtest.h>

#include <string>

#include "scheduler/timing.h"

namespace talix::scheduler::timing_test {

using timing::Frequency;
using timing::RepeatRule;
using timing::UtcTime;

UtcTime at(const char* text) {
    const auto parsed = timing::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(UtcTime{});
}

TEST(RepeatRuleParse, AcceptsTheGrammarAndReadsItsValues) {
    struct Case {
        std::string text;
        RepeatRule expected;
    };
    const Case cases[] = {
        {"FREQ=DAILY;BYHOUR=8;BYMINUTE=30", {Frequency::daily, 1, 8, 30}},
        {"FREQ=HOURLY;INTERVAL=2;BYMINUTE=15", {Frequency::hourly, 2, std::nullopt, 15}},
        {"FREQ=MINUTELY;INTERVAL=30", {Frequency::minutely, 30, std::nullopt, std::nullopt}},
        {"  freq = daily ; byhour = 7  ", {Frequency::daily, 1, 7, std::nullopt}},
        {"FREQ=MINUTELY;INTERVAL=+10080", {Frequency::minutely, 10080, std::nullopt, std::nullopt}},
        {"FREQ=DAILY;BYHOUR=+7", {Frequency::daily, 1, 7, std::nullopt}},
        // A key given twice keeps the later value.
        {"FREQ=HOURLY;FREQ=DAILY;BYHOUR=1", {Frequency::daily, 1, 1, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto rule = timing::parse_rule(c.text);
        ASSERT_TRUE(rule) << rule.error();
        EXPECT_EQ(*rule, c.expected);
    }
}

TEST(RepeatRuleParse, RefusesWithTheSentenceOfTheFirstFault) {
    const std::string fields = "Schedule timing must use RRULE key=value fields.";
    const std::string interval = "Schedule interval must be between 1 and 10080.";
    const std::string byhour = "Schedule BYHOUR must be between 0 and 23.";
    struct Case {
        std::string text;
        std::string error;
    };
    std::string long_rule = "FREQ=MINUTELY;INTERVAL=1";
    long_rule += std::string(501 - long_rule.size() - 1, ' ') + ";";
    const Case cases[] = {
        {"", fields},
        {"   ", fields},
        {"FREQ=DAILY;BYHOUR=9;", fields},
        {"RRULE:FREQ=DAILY;BYHOUR=9", "Unsupported schedule timing field: RRULE:FREQ."},
        {"=DAILY", "Unsupported schedule timing field: ."},
        {"FREQ=WEEKLY", "Schedule frequency must be MINUTELY, HOURLY, or DAILY."},
        {"FREQ=", "Schedule frequency must be MINUTELY, HOURLY, or DAILY."},
        {"FREQ=MINUTELY;INTERVAL=0", interval},
        {"FREQ=MINUTELY;INTERVAL=-1", interval},
        {"FREQ=MINUTELY;INTERVAL=10081", interval},
        {"FREQ=MINUTELY;INTERVAL=abc", interval},
        {"FREQ=MINUTELY;INTERVAL=99999999999999999999", interval},
        {"FREQ=DAILY;BYHOUR=-1", byhour},
        {"FREQ=DAILY;BYHOUR=24", byhour},
        {"FREQ=HOURLY;BYMINUTE=60", "Schedule BYMINUTE must be between 0 and 59."},
        {"FREQ=HOURLY;BYHOUR=3", "HOURLY schedules do not accept BYHOUR."},
        {"FREQ=MINUTELY;BYMINUTE=5", "MINUTELY schedules do not accept BYHOUR or BYMINUTE."},
        {"FREQ=DAILY", "DAILY schedules require BYHOUR."},
        {"INTERVAL=2", "Schedule timing requires FREQ."},
        // Piece errors come before the combination checks.
        {"BYHOUR=99", byhour},
        {"FREQ=MINUTELY;WKST=MO", "Unsupported schedule timing field: WKST."},
        {long_rule, "Schedule timing rule is too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto rule = timing::parse_rule(c.text);
        ASSERT_FALSE(rule);
        EXPECT_EQ(rule.error(), c.error);
    }
}

TEST(RepeatRuleParse, LengthIsMeasuredAfterTrimming) {
    const std::string rule = "FREQ=MINUTELY;" + std::string(500 - 14 - 10, ' ') + "INTERVAL=1";
    ASSERT_EQ(rule.size(), 500u);
    EXPECT_TRUE(timing::parse_rule("   " + rule + "   "));
    EXPECT_EQ(timing::parse_rule(rule + "0").error(), "Schedule timing rule is too long.");
}

TEST(NextAfter, GivesTheFirstEpochAlignedOccurrenceStrictlyAfter) {
    struct Case {
        std::string rule;
        std::string after;
        std::string expected;
    };
    const Case cases[] = {
        {"FREQ=MINUTELY;INTERVAL=15", "2026-01-05T10:14:59Z", "2026-01-05T10:15:00Z"},
        {"FREQ=MINUTELY;INTERVAL=15", "2026-01-05T10:15:00Z", "2026-01-05T10:30:00Z"},
        {"FREQ=MINUTELY", "2026-01-05T10:15:00.5Z", "2026-01-05T10:16:00Z"},
        {"FREQ=HOURLY;BYMINUTE=30", "2026-01-05T10:30:00Z", "2026-01-05T11:30:00Z"},
        {"FREQ=HOURLY;BYMINUTE=30", "2026-01-05T10:29:59Z", "2026-01-05T10:30:00Z"},
        // 2026-01-05T11:00Z is hour 492,659 since the epoch (odd).
        {"FREQ=HOURLY;INTERVAL=2", "2026-01-05T10:00:00Z", "2026-01-05T12:00:00Z"},
        // 2026-01-05 is day 20,458 since 1970-01-01 (even).
        {"FREQ=DAILY;INTERVAL=2;BYHOUR=8", "2026-01-05T07:00:00Z", "2026-01-05T08:00:00Z"},
        {"FREQ=DAILY;INTERVAL=2;BYHOUR=8", "2026-01-05T08:00:00Z", "2026-01-07T08:00:00Z"},
        {"FREQ=DAILY;BYHOUR=23;BYMINUTE=59", "2024-02-28T23:59:00Z", "2024-02-29T23:59:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule + " after " + c.after);
        const auto rule = timing::parse_rule(c.rule);
        ASSERT_TRUE(rule) << rule.error();
        const auto next = timing::next_after(*rule, at(c.after.c_str()));
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(timing::format_seconds_z(*next), c.expected);
    }
}

TEST(NextAfter, BoundedSearchesAndTheEndOfTime) {
    const auto daily = timing::parse_rule("FREQ=DAILY;INTERVAL=10080;BYHOUR=1");
    ASSERT_TRUE(daily);
    // 7,000 days before the next multiple of 10,080 lies within the 7,320
    // days examined.
    const auto found = timing::next_after(*daily, UtcTime{(10080LL * 3 - 7000) * 86400, 0});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->seconds, 10080LL * 3 * 86400 + 3600);
    // 8,000 days before the next multiple, outside the bound.
    EXPECT_EQ(timing::next_after(*daily, UtcTime{(10080LL * 3 - 8000) * 86400, 0}).error(),
              "Schedule next-run search exceeded its bound.");
    const auto minutely = timing::parse_rule("FREQ=MINUTELY");
    ASSERT_TRUE(minutely);
    EXPECT_EQ(timing::next_after(*minutely, at("9999-12-31T23:59:30Z")).error(),
              "Schedule next-run time is out of range.");
}

TEST(LatestDueAndNext, CollapsesMissedOccurrencesIntoTheLatest) {
    const auto rule = timing::parse_rule("FREQ=MINUTELY;INTERVAL=10");
    ASSERT_TRUE(rule);
    const UtcTime anchor = at("2026-01-05T10:00:00Z");
    struct Case {
        std::string now;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"2026-01-05T09:59:59Z", std::nullopt},
        {"2026-01-05T10:00:00Z", {{"2026-01-05T10:00:00Z", "2026-01-05T10:10:00Z"}}},
        {"2026-01-05T10:35:00Z", {{"2026-01-05T10:30:00Z", "2026-01-05T10:40:00Z"}}},
        {"2026-01-05T10:09:59.999Z", {{"2026-01-05T10:00:00Z", "2026-01-05T10:10:00Z"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        const auto due = timing::latest_due_and_next(*rule, anchor, at(c.now.c_str()));
        ASSERT_TRUE(due) << due.error();
        if (!c.expected) {
            EXPECT_FALSE(*due);
            continue;
        }
        ASSERT_TRUE(*due);
        EXPECT_EQ(timing::format_seconds_z((*due)->first), c.expected->first);
        EXPECT_EQ(timing::format_seconds_z((*due)->second), c.expected->second);
    }
    EXPECT_EQ(timing::latest_due_and_next(*rule, at("9999-12-31T23:55:00Z"), at("9999-12-31T23:56:00Z")).error(),
              "Schedule next-run time is out of range.");
}

TEST(TimeTexts, FormatsAndReadsTheStoredForms) {
    const UtcTime whole = at("2025-01-02T03:04:05Z");
    EXPECT_EQ(timing::format_seconds_z(whole), "2025-01-02T03:04:05Z");
    EXPECT_EQ(timing::format_offset(whole), "2025-01-02T03:04:05+00:00");
    const UtcTime milli = at("2025-01-02T03:04:05.250Z");
    EXPECT_EQ(timing::format_offset(milli), "2025-01-02T03:04:05.250+00:00");
    EXPECT_EQ(timing::format_z(at("2025-01-02T03:04:05.000001Z")), "2025-01-02T03:04:05.000001Z");
    EXPECT_EQ(timing::format_seconds_z(milli), "2025-01-02T03:04:05Z");
    EXPECT_EQ(timing::format_seconds_z(at("2025-01-02T05:04:05+02:00")), "2025-01-02T03:04:05Z");
    EXPECT_EQ(timing::format_seconds_z(at("1969-12-31T23:59:59Z")), "1969-12-31T23:59:59Z");
    for (const char* bad : {"2025-01-02", "2025-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2025-01-02T24:00:00Z",
                            "2025-01-02T03:04:05", "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05.1234567890Z",
                            "not a time at all...", "2025-01-02T03:04:05+0200"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(timing::parse_rfc3339(bad));
    }
}

}  // namespace talix::scheduler::timing_test
