// Node memory's time stamps: RFC 3339 UTC with exactly three fraction digits
// and "Z", so that texts compare in time order, and the reading of a
// caller's time with the current time as fallback. Pure; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talix::memory::node {

using TimePoint = std::chrono::system_clock::time_point;
// The source of the current time; tests inject a fixed or stepping clock.
using Clock = std::function<TimePoint()>;
[[nodiscard]] Clock system_clock();

// "2026-03-01T09:15:02.417Z" (milliseconds truncated).
[[nodiscard]] std::string format_utc_millis(TimePoint instant);
// An RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm") and
// any number of fraction digits, as an instant; none when it does not parse.
[[nodiscard]] std::optional<TimePoint> parse_rfc3339(std::string_view text);
// The text of an RFC 3339 time written again in its own offset
// ("2026-03-01T10:00:00+02:00", a fraction in milliseconds when there is
// one, "Z" as "+00:00"); none when it does not parse.
[[nodiscard]] std::optional<std::string> rfc3339_in_own_offset(std::string_view text);
// The caller's time in the written form, or the clock's current time when
// it does not parse.
[[nodiscard]] std::string strict_utc_or_now(std::string_view text, const Clock& clock);

}  // namespace talix::memory::node
