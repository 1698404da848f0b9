#include "memory/types/rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace talix::memory::types {
namespace rules_test {

TEST(ContinuityId, AcceptsOnlyTheV1Form) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"abc", true},
        {"memory.fact_1:x-y", true},
        {std::string(128, 'a'), true},
        {"ab", false},
        {std::string(129, 'a'), false},
        {"Abc", false},
        {"1abc", false},
        {".abc", false},
        {"abC", false},
        {"ab c", false},
        {"ab/c", false},
        {"abé", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_v1_identifier(c.text), c.valid);
        const auto checked = validate_continuity_id("share.agentId", c.text);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(checked.error(), "continuity share.agentId is not a valid v1 identifier");
        }
    }
}

TEST(StrictTimestamp, GivesTheSentencesOfShapeAndRange) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty when accepted
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", ""},
        {"2024-05-01T10:00:00.1Z", ""},
        {"2024-05-01T10:00:00.123456789Z", ""},
        {"2024-05-01T10:00:00.1234567890Z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01T10:00:00.Z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01T10:00:00z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01t10:00:00Z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01 10:00:00Z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01T10:00:00+00:00", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01T10:00Z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {" 2024-05-01T10:00:00Z", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-05-01T10:00:00Z\xC2\xA0", "createdAt must be a strict UTC RFC3339 timestamp"},
        {"2024-02-30T10:00:00Z", "createdAt is invalid: input is out of range"},
        {"2024-13-01T10:00:00Z", "createdAt is invalid: input is out of range"},
        {"2024-05-01T24:00:00Z", "createdAt is invalid: input is out of range"},
        {"2024-05-01T10:00:60Z", "createdAt is invalid: input is out of range"},
        {"2024-0a-01T10:00:00Z", "createdAt is invalid: input contains invalid characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_strict_utc_timestamp("createdAt", c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// Every combination of calendar edges, time edges, fractions and suffixes,
// judged by Python's datetime: the same texts must pass, and passing ones
// must name the same instant (which makes the order of instants agree).
TEST(StrictTimestamp, AgreesWithPythonDatetime) {
    const std::vector<std::string> years = {"0000", "0001", "1900", "1969", "1970", "2000", "2023", "2024", "2100", "9999"};
    const std::vector<std::string> months = {"00", "01", "02", "04", "12", "13"};
    const std::vector<std::string> days = {"00", "01", "28", "29", "30", "31", "32"};
    const std::vector<std::string> times = {"T00:00:00", "T23:59:59", "T24:00:00", "T12:60:00", "T12:00:60",
                                            "t12:00:00", " 12:00:00", "T1:00:00"};
    const std::vector<std::string> tails = {"Z",          ".0Z",        ".5Z",       ".000000000Z", ".123456789Z",
                                            ".1234567890Z", ".Z",       "z",         "+00:00",      ".12z"};
    std::vector<std::string> inputs;
    for (const auto& y : years)
        for (const auto& m : months)
            for (const auto& d : days)
                for (const auto& t : times)
                    for (const auto& z : tails) inputs.push_back(y + "-" + m + "-" + d + t + z);
    inputs.push_back("2024-0x-01T00:00:00Z");

    const auto python = test::run_oracle("timestamps", inputs);
    ASSERT_EQ(python.size(), inputs.size());
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto ours = parse_strict_utc_timestamp("wallTime", inputs[i]);
        std::string answer;
        if (ours) {
            answer = std::to_string(ours->seconds) + " " + std::to_string(ours->nanoseconds);
            ++accepted;
        } else {
            answer = ours.error().ends_with("must be a strict UTC RFC3339 timestamp") ? "shape" : "invalid";
        }
        EXPECT_EQ(answer, python[i]) << inputs[i];
    }
    EXPECT_GT(accepted, 1000U);  // the table is not all refusals
}

TEST(StrictTimestamp, ComparesAsInstants) {
    const auto at = [](std::string_view text) { return parse_strict_utc_timestamp("t", text).value(); };
    EXPECT_EQ(at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00.000000000Z"));
    EXPECT_LT(at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00.000000001Z"));
    EXPECT_LT(at("2024-05-01T10:00:00.9Z"), at("2024-05-01T10:00:01Z"));
    EXPECT_LT(at("1969-12-31T23:59:59.5Z"), at("1970-01-01T00:00:00Z"));
    EXPECT_EQ(at("2024-05-01T10:00:00.5Z"), at("2024-05-01T10:00:00.500Z"));
}

TEST(UniqueStrings, TrimsDropsBlanksSortsAndRefusesRepeats) {
    struct Case {
        std::string_view name;
        std::vector<std::string> input;
        bool identifiers;
        std::vector<std::string> expected;
        std::string_view error;
    };
    const Case cases[] = {
        {"trailing blank and empty entry", {"evidence.one ", ""}, true, {"evidence.one"}, ""},
        {"sorted by bytes", {"evidence.b", "evidence.a", "evidence.B"}, false, {"evidence.B", "evidence.a", "evidence.b"}, ""},
        {"prefix sorts first", {"abcd", "abc"}, true, {"abc", "abcd"}, ""},
        {"all blank", {" ", "\t"}, true, {}, ""},
        {"repeat after trimming", {"evidence.one", " evidence.one"}, true, {}, "tag values must be unique"},
        {"too long", {std::string(129, 'a')}, true, {}, "tag exceeds its continuity v1 limit"},
        {"not an identifier", {"Evidence"}, true, {}, "continuity tag is not a valid v1 identifier"},
        {"any text without the identifier rule", {"Any Text!"}, false, {"Any Text!"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto normalized = normalize_unique_strings("tag", c.input, 128, c.identifiers);
        test::expect_outcome(normalized, c.error, c.expected);
    }
}

}  // namespace rules_test
}  // namespace talix::memory::types
