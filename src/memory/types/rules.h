// The value rules every memory record shares: v1 identifiers, strict UTC
// timestamps and unique text lists. Each failure is one sentence naming the
// caller's field label, never the refused value. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::memory::types {

// 3 to 128 bytes: first "a".."z", then "a".."z", "0".."9", "-", ".", ":", "_".
[[nodiscard]] bool is_v1_identifier(std::string_view text);

// Fails with "continuity <label> is not a valid v1 identifier".
[[nodiscard]] Result<void> validate_continuity_id(std::string_view label, std::string_view text);

// One instant in UTC to the nanosecond. Compares chronologically.
struct UtcInstant {
    std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
    std::uint32_t nanoseconds = 0;  // 0..999999999

    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// The strict form: "YYYY-MM-DDTHH:MM:SSZ" (20 ASCII characters) or the same
// with "." and 1 to 9 fraction digits before the "Z" (22 to 30). The text is
// not trimmed. A text of the wrong shape fails with "<label> must be a strict
// UTC RFC3339 timestamp"; one of the right shape naming no valid time (month
// 13, February 30, second 60, year 0) with "<label> is invalid: <reason>".
[[nodiscard]] Result<UtcInstant> parse_strict_utc_timestamp(std::string_view label, std::string_view text);

// Trims each entry, drops the blank ones and returns the rest sorted by
// bytes. Fails with "<label> exceeds its continuity v1 limit" for an entry
// longer than `max_bytes`, "continuity <label> is not a valid v1 identifier"
// when `identifiers` is set and an entry is none, and "<label> values must be
// unique" for a repeated entry (repeats are refused, not merged).
[[nodiscard]] Result<std::vector<std::string>> normalize_unique_strings(std::string_view label,
                                                                        const std::vector<std::string>& values,
                                                                        std::size_t max_bytes, bool identifiers);

}  // namespace talix::memory::types
