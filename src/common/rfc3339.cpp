#include "common/rfc3339.h"

#include <cstdint>
#include <limits>

namespace talix::common {
namespace {

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

}  // namespace

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int32_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::int64_t value = 0;
        std::int64_t scale = 1'000'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (scale > 1) {
                scale /= 10;
                value += (text[pos] - '0') * scale;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        fraction = static_cast<std::int32_t>(value);
    }
    minutes offset{0};
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh = 0, om = 0;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = minutes(oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Leap seconds (60) are not accepted: the instant would not round-trip.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    // Whole seconds in 64 bits: years 0000 to 9999 fit, where nanoseconds
    // since the epoch would overflow beyond the years 1677 to 2262.
    const std::int64_t day_seconds = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400;
    return Rfc3339Instant{day_seconds + h * 3600 + mi * 60 + s - offset.count() * 60, fraction};
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    const auto instant = parse_rfc3339_instant(text);
    if (!instant) return std::nullopt;
    // The clock's nanoseconds reach about 292 years either side of 1970.
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (instant->seconds > LIMIT || instant->seconds < -LIMIT) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(instant->seconds)) +
                                    duration_cast<system_clock::duration>(nanoseconds(instant->nanoseconds)));
}

}  // namespace talix::common
