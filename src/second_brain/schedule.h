// Automation schedules: the Schedule value with its JSON form, validation and
// label, and the planning that turns a schedule into UTC instants. Daily and
// weekly times are local wall-clock times of a Zone; interval schedules count
// on the UTC timeline. Pure apart from the system zone's look-ups; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace talix::second_brain::schedule {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Manual {
    friend bool operator==(const Manual&, const Manual&) = default;
};
struct Daily {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    friend bool operator==(const Daily&, const Daily&) = default;
};
struct Weekly {
    std::uint32_t weekday = 0;  // 0 Monday ... 6 Sunday
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    friend bool operator==(const Weekly&, const Weekly&) = default;
};
struct EveryHours {
    std::uint32_t hours = 0;
    std::uint32_t minute = 0;
    friend bool operator==(const EveryHours&, const EveryHours&) = default;
};

struct Schedule {
    std::variant<Manual, Daily, Weekly, EveryHours> kind;

    bool is_manual() const { return std::holds_alternative<Manual>(kind); }
    [[nodiscard]] Result<void> validate() const;
    [[nodiscard]] std::string describe() const;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

// "kind" first, then the kind's members in order.
[[nodiscard]] json::Ordered to_json(const Schedule& schedule);
[[nodiscard]] Result<std::string> to_text(const Schedule& schedule);
// Reads the JSON form; unknown members are ignored, a repeated one fails.
[[nodiscard]] Result<Schedule> read_schedule(const json::Value& value);
[[nodiscard]] Result<Schedule> read_schedule_text(std::string_view text);

// The zone's offset from UTC at an instant, in seconds east of UTC.
class Zone {
public:
    virtual ~Zone() = default;
    virtual std::int32_t offset_seconds(Instant utc) const = 0;
};

// The machine's local zone, through the platform's local-time conversion.
class SystemZone final : public Zone {
public:
    std::int32_t offset_seconds(Instant utc) const override;
};

struct DuePlan {
    std::uint64_t skipped = 0;
    std::optional<Instant> due;
    std::optional<Instant> next;
    bool collapsed = false;
};

// Seconds past midnight of the local date, resolved through the zone; none
// for an hour above 23 or minute above 59.
[[nodiscard]] std::optional<Instant> local_instant(std::chrono::sys_days date, std::uint32_t hour,
                                                   std::uint32_t minute, const Zone& zone);
[[nodiscard]] std::optional<Instant> next_run(const Schedule& schedule, Instant after, const Zone& zone);
// `previous_tick`: when the worker's previous tick in this process ran;
// with catch-up off, the newest instant that came due after it runs on
// time and every other one is skipped (none on the first tick).
[[nodiscard]] DuePlan plan_due(const Schedule& schedule, Instant anchor, bool catch_up, Instant now, const Zone& zone,
                               std::optional<Instant> previous_tick = std::nullopt);

}  // namespace talix::second_brain::schedule

namespace talix::second_brain {

// An instant as stored: RFC 3339 UTC with whole seconds and "Z".
[[nodiscard]] std::string time_text(schedule::Instant instant);
// Any RFC 3339 text (any offset) as an instant, or none.
[[nodiscard]] std::optional<schedule::Instant> parse_time(std::string_view text);
[[nodiscard]] schedule::Instant clock_now();

}  // namespace talix::second_brain
