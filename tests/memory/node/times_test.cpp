#include "memory/node/times.h"

#include <gtest/gtest.h>

namespace talix::memory::node {
namespace times_test {

TEST(NodeTimes, ParsesAnyOffsetAndWritesMillisecondsUtc) {
    const Clock fixed = [] { return parse_rfc3339("2030-01-01T00:00:00Z").value(); };
    struct Case {
        std::string input;
        std::string written;
    };
    const std::vector<Case> cases{
        {"2026-03-01T09:15:02.417Z", "2026-03-01T09:15:02.417Z"},
        {"2026-03-01T10:15:02.4179+01:00", "2026-03-01T09:15:02.417Z"},
        {"2026-03-01t09:15:02z", "2026-03-01T09:15:02.000Z"},
        {"2026-02-28T23:30:00-01:00", "2026-03-01T00:30:00.000Z"},
        {"2026-02-30T00:00:00Z", "2030-01-01T00:00:00.000Z"},
        {"2026-03-01 09:15:02Z", "2030-01-01T00:00:00.000Z"},
        {"2026-03-01T09:15:02", "2030-01-01T00:00:00.000Z"},
        {"2026-03-01T09:15:02.Z", "2030-01-01T00:00:00.000Z"},
        {"", "2030-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(strict_utc_or_now(c.input, fixed), c.written);
    }
}

}  // namespace times_test
}  // namespace talix::memory::node
