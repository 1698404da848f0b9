#include "second_brain/schedule.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "common/ids.h"
#include "common/rfc3339.h"

namespace talix::second_brain::schedule {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::string_view WEEKDAYS[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::string_view TIME_SENTENCE = "Choose a time between 00:00 and 23:59.";

Result<std::uint32_t> read_member(const json::Value& object, std::string_view key) {
    const auto it = object.find(std::string(key));
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (it->is_number_integer()) {
        // A value built in memory holds small numbers as signed integers.
        if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)
            return fail(fmt::format("`{}` must not be negative", key));
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("`{}` is out of range", key));
        return static_cast<std::uint32_t>(v);
    }
    return fail(fmt::format("invalid type for `{}`, expected a whole number", key));
}

Instant from_seconds(std::int64_t s) { return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(s))); }

// Whether the local reading (instant plus the zone's offset there) is L.
bool reads_as(Instant g, Instant local, const Zone& zone) { return g + seconds(zone.offset_seconds(g)) == local; }

// Instants outside the representable range (about 1678 to 2261) give none.
constexpr std::int64_t MAX_SECONDS = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;

}  // namespace

Result<void> Schedule::validate() const {
    if (const auto* d = std::get_if<Daily>(&kind)) {
        if (d->hour > 23 || d->minute > 59) return fail(std::string(TIME_SENTENCE));
    } else if (const auto* w = std::get_if<Weekly>(&kind)) {
        if (w->weekday > 6) return fail("Choose a day from Monday to Sunday.");
        if (w->hour > 23 || w->minute > 59) return fail(std::string(TIME_SENTENCE));
    } else if (const auto* e = std::get_if<EveryHours>(&kind)) {
        if (e->hours == 0 || e->hours > 168) return fail("An interval schedule runs between every hour and every week.");
        if (e->minute > 59) return fail(std::string(TIME_SENTENCE));
    }
    return {};
}

std::string Schedule::describe() const {
    if (const auto* d = std::get_if<Daily>(&kind)) return fmt::format("Every day at {:02}:{:02}", d->hour, d->minute);
    if (const auto* w = std::get_if<Weekly>(&kind))
        return fmt::format("Every {} at {:02}:{:02}", WEEKDAYS[w->weekday % 7], w->hour, w->minute);
    if (const auto* e = std::get_if<EveryHours>(&kind)) {
        if (e->hours == 1) return fmt::format("Every hour at {:02} past", e->minute);
        return fmt::format("Every {} hours at {:02} past", e->hours, e->minute);
    }
    return "Only when you ask";
}

json::Ordered to_json(const Schedule& schedule) {
    json::Ordered out = json::Ordered::object();
    if (const auto* d = std::get_if<Daily>(&schedule.kind)) {
        out["kind"] = "daily";
        out["hour"] = d->hour;
        out["minute"] = d->minute;
    } else if (const auto* w = std::get_if<Weekly>(&schedule.kind)) {
        out["kind"] = "weekly";
        out["weekday"] = w->weekday;
        out["hour"] = w->hour;
        out["minute"] = w->minute;
    } else if (const auto* e = std::get_if<EveryHours>(&schedule.kind)) {
        out["kind"] = "everyHours";
        out["hours"] = e->hours;
        out["minute"] = e->minute;
    } else {
        out["kind"] = "manual";
    }
    return out;
}

Result<std::string> to_text(const Schedule& schedule) { return json::write_compact(to_json(schedule)); }

Result<Schedule> read_schedule(const json::Value& value) {
    if (!value.is_object()) return fail("invalid type for the schedule, expected an object");
    const auto kind = value.find("kind");
    if (kind == value.end()) return fail("missing field `kind`");
    if (!kind->is_string()) return fail("invalid type for `kind`, expected a string");
    const std::string name = kind->get<std::string>();
    if (name == "manual") return Schedule{Manual{}};
    if (name == "daily") {
        const auto hour = TRY(read_member(value, "hour"));
        const auto minute = TRY(read_member(value, "minute"));
        return Schedule{Daily{hour, minute}};
    }
    if (name == "weekly") {
        const auto weekday = TRY(read_member(value, "weekday"));
        const auto hour = TRY(read_member(value, "hour"));
        const auto minute = TRY(read_member(value, "minute"));
        return Schedule{Weekly{weekday, hour, minute}};
    }
    if (name == "everyHours") {
        const auto hours = TRY(read_member(value, "hours"));
        const auto minute = TRY(read_member(value, "minute"));
        return Schedule{EveryHours{hours, minute}};
    }
    return fail("unknown schedule kind, expected one of `manual`, `daily`, `weekly` or `everyHours`");
}

Result<Schedule> read_schedule_text(std::string_view text) {
    // A repeated member is refused by the strict reader.
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(parsed.error());
    return read_schedule(*parsed);
}

std::int32_t SystemZone::offset_seconds(Instant utc) const {
    const std::time_t t = static_cast<std::time_t>(floor<seconds>(utc).time_since_epoch().count());
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::optional<Instant> local_instant(sys_days date, std::uint32_t hour, std::uint32_t minute, const Zone& zone) {
    if (hour > 23 || minute > 59) return std::nullopt;
    const Instant local = Instant(date) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    const Instant g1 = local - seconds(zone.offset_seconds(local));
    const Instant g2 = local - seconds(zone.offset_seconds(g1));
    if (reads_as(g2, local, zone)) return g2;
    if (reads_as(g1, local, zone)) return g1;
    return g1 > g2 ? g1 : g2;
}

std::optional<Instant> next_run(const Schedule& schedule, Instant after, const Zone& zone) {
    const auto local_date = [&] { return floor<days>(after + seconds(zone.offset_seconds(after))); };
    if (const auto* d = std::get_if<Daily>(&schedule.kind)) {
        const sys_days base = local_date();
        for (int k = 0; k < 3; ++k) {
            const auto at = local_instant(base + days(k), d->hour, d->minute, zone);
            if (at && *at > after) return at;
        }
        return std::nullopt;
    }
    if (const auto* w = std::get_if<Weekly>(&schedule.kind)) {
        const sys_days base = local_date();
        for (int k = 0; k < 9; ++k) {
            const sys_days day = base + days(k);
            // Monday 0: the calendar's iso encoding has Monday 1 ... Sunday 7.
            const unsigned weekday = std::chrono::weekday(day).iso_encoding() - 1;
            if (weekday != w->weekday % 7) continue;
            const auto at = local_instant(day, w->hour, w->minute, zone);
            if (at && *at > after) return at;
        }
        return std::nullopt;
    }
    if (const auto* e = std::get_if<EveryHours>(&schedule.kind)) {
        if (e->hours == 0) return std::nullopt;
        const std::int64_t h = std::int64_t(e->hours) * 3600;
        const std::int64_t m = std::int64_t(e->minute) * 60;
        const std::int64_t t = floor<seconds>(after).time_since_epoch().count();
        const std::int64_t diff = t - m;
        std::int64_t q = diff / h;
        if (diff % h != 0 && diff < 0) --q;
        std::int64_t candidate = m + h * (q + 1);
        while (candidate <= t) candidate += h;
        if (candidate > MAX_SECONDS || candidate < -MAX_SECONDS) return std::nullopt;
        return from_seconds(candidate);
    }
    return std::nullopt;
}

DuePlan plan_due(const Schedule& schedule, Instant anchor, bool catch_up, Instant now, const Zone& zone,
                 std::optional<Instant> previous_tick) {
    DuePlan plan;
    if (schedule.is_manual()) return plan;
    const Instant floor_at = now - seconds(691200);
    Instant cursor = anchor < floor_at ? floor_at : anchor;
    std::uint64_t count = 0;
    std::optional<Instant> last_due;
    bool have_next = false;
    while (true) {
        const auto s = next_run(schedule, cursor, zone);
        if (!s) break;
        if (*s > now) {
            plan.next = s;
            have_next = true;
            break;
        }
        ++count;
        last_due = s;
        cursor = *s;
        if (count >= 400) break;
    }
    if (!have_next) plan.next = next_run(schedule, cursor < now ? now : cursor, zone);
    if (catch_up) {
        plan.due = last_due;
        plan.collapsed = count >= 2;
        plan.skipped = count == 0 ? 0 : count - 1;
        return plan;
    }
    // Catch-up off: only an instant that came due since the previous tick
    // of this process runs, on time; everything older is skipped.
    plan.collapsed = false;
    if (last_due && previous_tick && *last_due > *previous_tick) {
        plan.due = last_due;
        plan.skipped = count - 1;
    } else {
        plan.skipped = count;
    }
    return plan;
}

}  // namespace talix::second_brain::schedule

namespace talix::second_brain {

std::string time_text(schedule::Instant instant) {
    return rfc3339_from(std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant));
}

std::optional<schedule::Instant> parse_time(std::string_view text) {
    const auto parsed = common::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed);
}

schedule::Instant clock_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace talix::second_brain
