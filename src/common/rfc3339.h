// The one reader of RFC 3339 date-times with offset: any offset ("Z", "z",
// "+hh:mm", "-hh:mm"), any number of fraction digits (nanoseconds kept, the
// rest dropped), "T" or "t" between date and time; no leap second. Texts from
// different offsets compare as instants. Pure; any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talix::common {

// An instant as seconds since 1970-01-01T00:00:00Z and the nanoseconds past
// them; ordered as instants.
struct Rfc3339Instant {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;  // 0 to 999999999

    friend auto operator<=>(const Rfc3339Instant&, const Rfc3339Instant&) = default;
};

// Every RFC 3339 date-time (years 0000 to 9999) as an instant.
[[nodiscard]] std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);

// The same as a clock time; none also for instants the clock cannot hold
// (before about 1678 or after about 2261).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace talix::common
