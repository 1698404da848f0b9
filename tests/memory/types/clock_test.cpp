#include "memory/types/clock.h"

#include <gtest/gtest.h>

namespace talix::memory::types {
namespace clock_test {

TEST(HybridLogicalClockJson, ReadsAndRefusesEachForm) {
    const HybridLogicalClock stamp{.wall_time = "2024-05-01T10:00:00Z", .counter = 3, .node_id = "device.desk"};
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;  // empty when it reads as the stamp above (or its counter below)
        std::int64_t counter = 3;
    };
    const Case cases[] = {
        {"object", R"({"wallTime":"2024-05-01T10:00:00Z","counter":3,"nodeId":"device.desk"})", ""},
        {"keys in another order with an extra key",
         R"({"nodeId":"device.desk","x":[{}],"counter":3,"wallTime":"2024-05-01T10:00:00Z"})", ""},
        {"array", R"(["2024-05-01T10:00:00Z",3,"device.desk"])", ""},
        {"negative counter reads", R"(["2024-05-01T10:00:00Z",-4,"device.desk"])", "", -4},
        {"no nodeId", R"({"wallTime":"2024-05-01T10:00:00Z","counter":3})",
         "missing field `nodeId` at line 1 column 47"},
        {"array of two", R"(["2024-05-01T10:00:00Z",3])",
         "invalid length 2, expected struct HybridLogicalClock with 3 elements at line 1 column 26"},
        {"array of four", R"(["2024-05-01T10:00:00Z",3,"device.desk",1])", "trailing characters at line 1 column 41"},
        {"counter 1.0", R"(["2024-05-01T10:00:00Z",1.0,"device.desk"])",
         "invalid type: a floating-point number, expected a 64-bit signed integer at line 1 column 27"},
        {"counter as text", R"(["2024-05-01T10:00:00Z","1","device.desk"])",
         "invalid type: a string, expected a 64-bit signed integer at line 1 column 27"},
        {"counter null", R"(["2024-05-01T10:00:00Z",null,"device.desk"])",
         "invalid type: null, expected a 64-bit signed integer at line 1 column 28"},
        {"a text", R"("stamp")", "invalid type: a string, expected struct HybridLogicalClock at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = dispatcher::read_text<HybridLogicalClock>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            HybridLogicalClock expected = stamp;
            expected.counter = c.counter;
            EXPECT_EQ(*read, expected);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
    EXPECT_EQ(dispatcher::write_text(stamp).value(),
              R"({"wallTime":"2024-05-01T10:00:00Z","counter":3,"nodeId":"device.desk"})");
}

TEST(HybridLogicalClockOrder, WallTimeAsInstantThenCounter) {
    struct Case {
        std::string_view left_time;
        std::int64_t left_counter;
        std::string_view right_time;
        std::int64_t right_counter;
        std::strong_ordering expected;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00Z", 1, "2024-05-01T10:00:00Z", 1, std::strong_ordering::equal},
        {"2024-05-01T10:00:00Z", 1, "2024-05-01T10:00:00.000Z", 2, std::strong_ordering::less},
        {"2024-05-01T10:00:00.000000000Z", 5, "2024-05-01T10:00:00Z", 4, std::strong_ordering::greater},
        {"2024-05-01T10:00:00.5Z", 0, "2024-05-01T10:00:00.499999999Z", 9, std::strong_ordering::greater},
        // As text "." sorts before "Z"; as instants the fraction is later.
        {"2024-05-01T10:00:00.1Z", 0, "2024-05-01T10:00:00Z", 0, std::strong_ordering::greater},
        {"2023-12-31T23:59:59.999999999Z", 100, "2024-01-01T00:00:00Z", 0, std::strong_ordering::less},
        {"2024-05-01T10:00:00Z", -1, "2024-05-01T10:00:00Z", 0, std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left_time) + " vs " + std::string(c.right_time));
        const HybridLogicalClock left{std::string(c.left_time), c.left_counter, "device.b"};
        const HybridLogicalClock right{std::string(c.right_time), c.right_counter, "device.a"};
        EXPECT_EQ(compare_clocks(left, right).value(), c.expected);
    }
}

}  // namespace clock_test
}  // namespace talix::memory::types
