// Repeat rules of schedules and their due times: a small RRULE subset
// (minutely, hourly or daily, an interval, an hour and minute of day), the
// first occurrence after a time (epoch-aligned) and the latest due
// occurrence of a stored anchor with the one after it (anchor-aligned, so
// missed occurrences collapse into one). Also the UTC time values and the
// RFC 3339 texts the scheduler stores and compares. Pure functions, no
// clock and no storage; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace talix::scheduler::timing {

inline constexpr std::size_t MAX_RULE_BYTES = 500;
inline constexpr std::int64_t MAX_INTERVAL = 10080;

enum class Frequency { minutely, hourly, daily };

// Seconds one step of the frequency spans.
[[nodiscard]] std::int64_t unit_seconds(Frequency frequency);

struct RepeatRule {
    Frequency frequency = Frequency::minutely;
    std::int64_t interval = 1;
    std::optional<std::uint32_t> by_hour;    // daily only
    std::optional<std::uint32_t> by_minute;  // never minutely

    friend bool operator==(const RepeatRule&, const RepeatRule&) = default;
};

// A UTC date-time: whole seconds since 1970-01-01T00:00:00Z and the fraction
// of the second in nanoseconds (0 to 999,999,999). Representable times lie
// in the years 1 to 9999, the range the stored four-digit texts can hold.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
inline constexpr std::int64_t MIN_SECONDS = -62135596800;
inline constexpr std::int64_t MAX_SECONDS = 253402300799;
[[nodiscard]] bool representable(std::int64_t seconds);

// The parsed rule, or the sentence of the first fault found.
[[nodiscard]] Result<RepeatRule> parse_rule(std::string_view text);

// The first occurrence strictly after `after` (whole minutes, no fraction).
[[nodiscard]] Result<UtcTime> next_after(const RepeatRule& rule, UtcTime after);

// None while `now` is before `anchor`; otherwise the latest occurrence
// anchor + k steps not after `now`, and the occurrence one step later.
[[nodiscard]] Result<std::optional<std::pair<UtcTime, UtcTime>>> latest_due_and_next(const RepeatRule& rule,
                                                                                     UtcTime anchor, UtcTime now);

// "2025-01-02T03:04:05Z": whole seconds, the fraction dropped.
[[nodiscard]] std::string format_seconds_z(UtcTime time);
// "2025-01-02T03:04:05+00:00", with 3, 6 or 9 fractional digits when the
// time has a fraction: the occurrence text of run keys.
[[nodiscard]] std::string format_offset(UtcTime time);
// "2025-01-02T03:04:05Z" with 3, 6 or 9 fractional digits when the time has
// a fraction.
[[nodiscard]] std::string format_z(UtcTime time);
// RFC 3339 text: date, "T", time with an optional fraction, and "Z" or an
// offset "+hh:mm"/"-hh:mm"; none for anything else or a time out of range.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace talix::scheduler::timing
