#include "memory/types/rules.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::memory::types {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the digits at [at, at + count), or -1 when one is no digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool has_strict_shape(std::string_view text) {
    if (text.size() < 20) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
    if (text.back() != 'Z') return false;
    if (text.size() == 20) return true;
    if (text.size() < 22 || text.size() > 30 || text[19] != '.') return false;
    return std::all_of(text.begin() + 20, text.end() - 1, is_digit);
}

}  // namespace

bool is_v1_identifier(std::string_view text) {
    if (text.size() < 3 || text.size() > 128 || !is_lower(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_lower(c) || is_digit(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

Result<void> validate_continuity_id(std::string_view label, std::string_view text) {
    if (!is_v1_identifier(text)) return fail(fmt::format("continuity {} is not a valid v1 identifier", label));
    return {};
}

Result<UtcInstant> parse_strict_utc_timestamp(std::string_view label, std::string_view text) {
    if (!has_strict_shape(text)) return fail(fmt::format("{} must be a strict UTC RFC3339 timestamp", label));
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
        return fail(fmt::format("{} is invalid: input contains invalid characters", label));
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Year 0 is refused with the other out-of-range fields: the calendars the
    // phone and the backups are read with start at year 1. A leap second (60)
    // names no instant of a UTC clock without leap seconds.
    if (year == 0 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        return fail(fmt::format("{} is invalid: input is out of range", label));
    }
    std::uint32_t nanoseconds = 0;
    if (text.size() > 20) {
        std::size_t digits = 0;
        for (std::size_t i = 20; i + 1 < text.size(); ++i, ++digits) {
            nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[i] - '0');
        }
        for (; digits < 9; ++digits) nanoseconds *= 10;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return UtcInstant{static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second, nanoseconds};
}

Result<std::vector<std::string>> normalize_unique_strings(std::string_view label, const std::vector<std::string>& values,
                                                          std::size_t max_bytes, bool identifiers) {
    std::vector<std::string> kept;
    std::set<std::string_view> seen;
    kept.reserve(values.size());
    for (const auto& value : values) {
        const std::string_view trimmed = unicode::trim_whitespace(value);
        if (trimmed.empty()) continue;
        if (trimmed.size() > max_bytes) return fail(fmt::format("{} exceeds its continuity v1 limit", label));
        if (identifiers) TRY(validate_continuity_id(label, trimmed));
        if (!seen.insert(trimmed).second) return fail(fmt::format("{} values must be unique", label));
        kept.emplace_back(trimmed);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace talix::memory::types
