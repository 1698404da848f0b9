#include "scheduler/timing.h"

#include <charconv>
#include <limits>

#include "base/unicode.h"

namespace talix::scheduler::timing {

namespace {

constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;
constexpr int HOURLY_CANDIDATES = 43920;
constexpr int DAILY_CANDIDATES = 7320;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days since the epoch of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

void append_padded(std::string& out, std::int64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

std::string format_base(UtcTime time) {
    const std::int64_t day = floor_div(time.seconds, DAY);
    const std::int64_t second_of_day = time.seconds - day * DAY;
    const Civil civil = civil_from_days(day);
    std::string out;
    out.reserve(32);
    append_padded(out, civil.year, 4);
    out += '-';
    append_padded(out, civil.month, 2);
    out += '-';
    append_padded(out, civil.day, 2);
    out += 'T';
    append_padded(out, second_of_day / HOUR, 2);
    out += ':';
    append_padded(out, (second_of_day % HOUR) / MINUTE, 2);
    out += ':';
    append_padded(out, second_of_day % MINUTE, 2);
    return out;
}

// ".123", ".123456" or ".123456789": the shortest of the three that holds
// the fraction; nothing without one.
void append_fraction(std::string& out, std::uint32_t nanos) {
    if (nanos == 0) return;
    out += '.';
    if (nanos % 1000000 == 0) {
        append_padded(out, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
        append_padded(out, nanos / 1000, 6);
    } else {
        append_padded(out, nanos, 9);
    }
}

bool parse_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    if (at + count > text.size()) return false;
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    out = value;
    return true;
}

// A decimal number of the rule grammar: optional sign (only "+" when
// `allow_minus` is false) and at least one ASCII digit, within T's range.
template <class T>
std::optional<T> parse_number(std::string_view text, bool allow_minus) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || (allow_minus && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    if (negative) {
        std::int64_t value = 0;
        std::string with_sign = "-" + std::string(text);
        auto [end, error] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
        if (error != std::errc() || end != with_sign.data() + with_sign.size()) return std::nullopt;
        return static_cast<T>(value);
    }
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::int64_t unit_seconds(Frequency frequency) {
    switch (frequency) {
        case Frequency::minutely:
            return MINUTE;
        case Frequency::hourly:
            return HOUR;
        case Frequency::daily:
            return DAY;
    }
    return MINUTE;
}

bool representable(std::int64_t seconds) { return seconds >= MIN_SECONDS && seconds <= MAX_SECONDS; }

Result<RepeatRule> parse_rule(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.size() > MAX_RULE_BYTES) return fail("Schedule timing rule is too long.");
    std::optional<Frequency> frequency;
    std::int64_t interval = 1;
    std::optional<std::uint32_t> hour;
    std::optional<std::uint32_t> minute;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = trimmed.find(';', start);
        const std::string_view piece =
            trimmed.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) return fail("Schedule timing must use RRULE key=value fields.");
        const std::string_view key = unicode::trim_whitespace(piece.substr(0, equals));
        const std::string_view value = unicode::trim_whitespace(piece.substr(equals + 1));
        if (unicode::equals_ignoring_ascii_case(key, "FREQ")) {
            if (unicode::equals_ignoring_ascii_case(value, "MINUTELY")) {
                frequency = Frequency::minutely;
            } else if (unicode::equals_ignoring_ascii_case(value, "HOURLY")) {
                frequency = Frequency::hourly;
            } else if (unicode::equals_ignoring_ascii_case(value, "DAILY")) {
                frequency = Frequency::daily;
            } else {
                return fail("Schedule frequency must be MINUTELY, HOURLY, or DAILY.");
            }
        } else if (unicode::equals_ignoring_ascii_case(key, "INTERVAL")) {
            const auto parsed = parse_number<std::int64_t>(value, true);
            if (!parsed || *parsed < 1 || *parsed > MAX_INTERVAL)
                return fail("Schedule interval must be between 1 and 10080.");
            interval = *parsed;
        } else if (unicode::equals_ignoring_ascii_case(key, "BYHOUR")) {
            const auto parsed = parse_number<std::uint32_t>(value, false);
            if (!parsed || *parsed > 23) return fail("Schedule BYHOUR must be between 0 and 23.");
            hour = *parsed;
        } else if (unicode::equals_ignoring_ascii_case(key, "BYMINUTE")) {
            const auto parsed = parse_number<std::uint32_t>(value, false);
            if (!parsed || *parsed > 59) return fail("Schedule BYMINUTE must be between 0 and 59.");
            minute = *parsed;
        } else {
            return fail("Unsupported schedule timing field: " + std::string(key) + ".");
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!frequency) return fail("Schedule timing requires FREQ.");
    if (*frequency == Frequency::daily && !hour) return fail("DAILY schedules require BYHOUR.");
    if (*frequency == Frequency::hourly && hour) return fail("HOURLY schedules do not accept BYHOUR.");
    if (*frequency == Frequency::minutely && (hour || minute))
        return fail("MINUTELY schedules do not accept BYHOUR or BYMINUTE.");
    return RepeatRule{*frequency, interval, hour, minute};
}

Result<UtcTime> next_after(const RepeatRule& rule, UtcTime after) {
    switch (rule.frequency) {
        case Frequency::minutely: {
            const std::int64_t minutes = floor_div(after.seconds, MINUTE);
            const std::int64_t k = floor_div(minutes, rule.interval);
            std::int64_t steps = 0;
            std::int64_t seconds = 0;
            if (!checked_add(k, 1, steps) || !checked_mul(steps, rule.interval * MINUTE, seconds) ||
                !representable(seconds))
                return fail("Schedule next-run time is out of range.");
            return UtcTime{seconds, 0};
        }
        case Frequency::hourly: {
            const std::int64_t by_minute = rule.by_minute.value_or(0);
            if (by_minute > 59) return fail("Schedule hour is invalid.");
            std::int64_t candidate = floor_div(after.seconds, HOUR) * HOUR + by_minute * MINUTE;
            if (candidate <= after.seconds) candidate += HOUR;
            for (int i = 0; i < HOURLY_CANDIDATES; ++i, candidate += HOUR) {
                if (!representable(candidate)) return fail("Schedule hour is invalid.");
                if (floor_mod(floor_div(candidate, HOUR), rule.interval) == 0) return UtcTime{candidate, 0};
            }
            return fail("Schedule next-run search exceeded its bound.");
        }
        case Frequency::daily: {
            const std::int64_t by_hour = rule.by_hour.value_or(0);
            const std::int64_t by_minute = rule.by_minute.value_or(0);
            if (by_hour > 23 || by_minute > 59) return fail("Schedule day is invalid.");
            const std::int64_t time_of_day = by_hour * HOUR + by_minute * MINUTE;
            std::int64_t day = floor_div(after.seconds, DAY);
            for (int i = 0; i < DAILY_CANDIDATES; ++i, ++day) {
                const std::int64_t candidate = day * DAY + time_of_day;
                if (!representable(day * DAY)) return fail("Schedule next-run date is out of range.");
                if (!representable(candidate)) return fail("Schedule day is invalid.");
                if (candidate > after.seconds && floor_mod(day, rule.interval) == 0) return UtcTime{candidate, 0};
            }
            return fail("Schedule next-run search exceeded its bound.");
        }
    }
    return fail("Schedule next-run time is out of range.");
}

Result<std::optional<std::pair<UtcTime, UtcTime>>> latest_due_and_next(const RepeatRule& rule, UtcTime anchor,
                                                                       UtcTime now) {
    using Pair = std::pair<UtcTime, UtcTime>;
    if (now < anchor) return std::optional<Pair>();
    std::int64_t step = 0;
    if (!checked_mul(rule.interval, unit_seconds(rule.frequency), step) || step <= 0)
        return fail("Schedule interval is out of range.");
    const std::int64_t elapsed = now.seconds - anchor.seconds;
    const std::int64_t k = elapsed / step;
    std::int64_t offset = 0;
    if (!checked_mul(k, step, offset)) return fail("Schedule catch-up interval is out of range.");
    std::int64_t latest = 0;
    if (!checked_add(anchor.seconds, offset, latest) || !representable(latest))
        return fail("Schedule catch-up time is out of range.");
    std::int64_t next = 0;
    if (!checked_add(latest, step, next) || !representable(next))
        return fail("Schedule next-run time is out of range.");
    return std::optional<Pair>(Pair{UtcTime{latest, anchor.nanos}, UtcTime{next, anchor.nanos}});
}

std::string format_seconds_z(UtcTime time) { return format_base(time) + "Z"; }

std::string format_offset(UtcTime time) {
    std::string out = format_base(time);
    append_fraction(out, time.nanos);
    return out + "+00:00";
}

std::string format_z(UtcTime time) {
    std::string out = format_base(time);
    append_fraction(out, time.nanos);
    return out + "Z";
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() < 20) return std::nullopt;
    if (!parse_digits(text, 0, 4, year) || text[4] != '-' || !parse_digits(text, 5, 2, month) || text[7] != '-' ||
        !parse_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') || !parse_digits(text, 11, 2, hour) ||
        text[13] != ':' || !parse_digits(text, 14, 2, minute) || text[16] != ':' || !parse_digits(text, 17, 2, second))
        return std::nullopt;
    static constexpr unsigned MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > MONTH_DAYS[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t digits_start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        const std::size_t digits = at - digits_start;
        if (digits == 0 || digits > 9) return std::nullopt;
        unsigned value = 0;
        parse_digits(text, digits_start, digits, value);
        for (std::size_t i = digits; i < 9; ++i) value *= 10;
        nanos = value;
    }
    std::int64_t offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        unsigned oh = 0, om = 0;
        if (!parse_digits(zone, 1, 2, oh) || !parse_digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * HOUR + om * MINUTE);
    } else {
        return std::nullopt;
    }
    const std::int64_t seconds =
        days_from_civil(year, month, day) * DAY + hour * HOUR + minute * MINUTE + second - offset;
    if (!representable(seconds)) return std::nullopt;
    return UtcTime{seconds, nanos};
}

}  // namespace talix::scheduler::timing
