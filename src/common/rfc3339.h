// The one reader of RFC 3339 date-times with offset: any offset ("Z", "z",
// "+hh:mm", "-hh:mm"), any number of fraction digits (nanoseconds kept, the
// rest dropped), "T" or "t" between date and time; no leap second. Texts from
// different offsets compare as instants. Pure; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace talix::common {

[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace talix::common
