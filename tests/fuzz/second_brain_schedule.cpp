// Fuzz target: the automation schedule reader and the planning over it. A
// schedule that reads writes back to the same schedule, its next run is
// strictly later than the instant asked about, and a plan counts at most 400
// due instants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "second_brain/schedule.h"
#include "second_brain/store.h"

using talix::fuzz::check;
namespace schedule = talix::second_brain::schedule;

namespace {

class Offset final : public schedule::Zone {
public:
    explicit Offset(std::int32_t seconds) : m_seconds(seconds) {}
    std::int32_t offset_seconds(schedule::Instant) const override { return m_seconds; }

private:
    std::int32_t m_seconds;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = schedule::read_schedule_text(text);
    if (!read) return 0;
    (void)read->validate();
    check(!read->describe().empty(), "every schedule has a label");
    auto written = schedule::to_text(*read);
    check(written.has_value(), "a schedule that reads can be written");
    auto again = schedule::read_schedule_text(*written);
    check(again && *again == *read, "a written schedule reads back the same");
    const Offset zone(static_cast<std::int32_t>(size % 100000) - 50000);
    const auto now = talix::second_brain::parse_time("2026-03-29T01:30:00Z").value();
    if (const auto next = schedule::next_run(*read, now, zone)) check(*next > now, "the next run is later");
    const auto plan = schedule::plan_due(*read, now - std::chrono::hours(24 * 30), true, now, zone);
    check(plan.skipped < 400, "a plan counts at most 400 instants");
    if (plan.due) check(*plan.due <= now, "what is due has come");
    if (plan.next) check(*plan.next > now, "the next run is after now");
    return 0;
}
