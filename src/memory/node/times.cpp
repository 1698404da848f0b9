#include "memory/node/times.h"

#include <fmt/format.h>

#include "common/rfc3339.h"

namespace talix::memory::node {

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::string format_utc_millis(TimePoint instant) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(instant);
    const auto day = floor<days>(millis);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) { return common::parse_rfc3339(text); }

std::optional<std::string> rfc3339_in_own_offset(std::string_view text) {
    using namespace std::chrono;
    const auto instant = parse_rfc3339(text);
    if (!instant) return std::nullopt;
    // The offset follows the seconds and any fraction.
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    }
    minutes offset{0};
    std::string suffix = "+00:00";
    if (text[pos] == '+' || text[pos] == '-') {
        suffix = std::string(text.substr(pos, 6));
        const int hours_part = (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
        const int minutes_part = (text[pos + 4] - '0') * 10 + (text[pos + 5] - '0');
        offset = minutes(hours_part * 60 + minutes_part) * (text[pos] == '-' ? -1 : 1);
    }
    const auto local = floor<milliseconds>(*instant + offset);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{local - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
    if (time.subseconds().count() != 0) out += fmt::format(".{:03}", time.subseconds().count());
    return out + suffix;
}

std::string strict_utc_or_now(std::string_view text, const Clock& clock) {
    if (const auto instant = parse_rfc3339(text)) return format_utc_millis(*instant);
    return format_utc_millis(clock());
}

}  // namespace talix::memory::node
