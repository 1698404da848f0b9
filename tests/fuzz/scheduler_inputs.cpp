// Fuzz target: the scheduler's readers of outside input: repeat rules (the
// interface's and the phone's), the five command inputs as the page sends
// them, the phone's schedule events and the opened schedule payload. The
// first byte picks the reader, the rest is the text. Properties: an accepted
// rule keeps its limits and its occurrences lie after the given time on whole
// minutes; the text and parsed-value readers of an input agree and
// validation answers a short sentence; an accepted event names its schedule;
// an accepted payload writes and reads back equal; refusals are short
// sentences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ondova/ledger/records.h"
#include "scheduler/commands.h"
#include "scheduler/storage.h"
#include "scheduler/timing.h"
#include "scheduler/types.h"

namespace {

using talix::fuzz::check;
namespace scheduler = talix::scheduler;
namespace timing = talix::scheduler::timing;
namespace types = talix::scheduler::types;
namespace dispatcher = talix::dispatcher;

void refusal_is_short(const std::string& error) { check(!error.empty() && error.size() < 600, "refusal not short"); }

void rule(std::string_view text) {
    auto parsed = timing::parse_rule(text);
    if (!parsed) return refusal_is_short(parsed.error());
    check(parsed->interval >= 1 && parsed->interval <= timing::MAX_INTERVAL, "interval out of range");
    check(!parsed->by_hour || (*parsed->by_hour <= 23 && parsed->frequency == timing::Frequency::daily),
          "hour kept where it does not belong");
    check(!parsed->by_minute || (*parsed->by_minute <= 59 && parsed->frequency != timing::Frequency::minutely),
          "minute kept where it does not belong");
    check(parsed->frequency != timing::Frequency::daily || parsed->by_hour, "daily rule without an hour");
    for (const std::int64_t after : {0LL, 1767607199LL, 253402300000LL}) {
        const timing::UtcTime start{after, 500};
        auto next = timing::next_after(*parsed, start);
        if (!next) {
            refusal_is_short(next.error());
            continue;
        }
        check(next->seconds > after && next->nanos == 0 && next->seconds % 60 == 0, "next run not after on a minute");
        auto due = timing::latest_due_and_next(*parsed, *next, timing::UtcTime{next->seconds + 123457, 0});
        if (!due) {
            refusal_is_short(due.error());
            continue;
        }
        check(*due && (*due)->first.seconds <= next->seconds + 123457 && (*due)->second.seconds > next->seconds + 123457,
              "latest due occurrence does not bracket the tick");
    }
}

template <class T>
void input(std::string_view text) {
    auto read = dispatcher::read_text<T>(text);
    auto parsed = talix::json::parse_strict(text);
    if (!read) {
        refusal_is_short(read.error());
        if (parsed) check(!dispatcher::read_value<T>(*parsed), "the text and value readers disagree");
        return;
    }
    check(parsed && dispatcher::read_value<T>(*parsed).has_value(), "the text and value readers disagree");
    if constexpr (std::is_same_v<T, types::CreateScheduleInput> || std::is_same_v<T, types::UpdateScheduleInput>) {
        auto valid = scheduler::commands::validate_input(read->capability, read->conversation_id, read->prompt,
                                                         read->title, read->rrule, read->time_zone);
        if (!valid) refusal_is_short(valid.error());
    }
}

void event(std::string_view text) {
    if (text.empty()) return;
    auto data = talix::json::parse_strict(text.substr(1));
    if (!data) return;
    talix::ondova::ledger::ContinuityEventEnvelope envelope;
    envelope.tombstone = (text[0] & 1) != 0;
    envelope.payload.event_type = (text[0] & 2) != 0 ? "schedule.tombstoned" : "schedule.upserted";
    envelope.payload.data = *data;
    auto read = scheduler::storage::read_schedule_event(envelope);
    if (!read) return refusal_is_short(read.error());
    check(data->is_object() && (*data)["scheduleId"] == read->schedule_id, "the schedule id is not the event's");
    check(read->tombstone == (envelope.tombstone || (text[0] & 2) != 0), "tombstone misread");
}

void payload(std::string_view text) {
    auto value = talix::json::parse_strict(text);
    if (!value) return;
    auto read = scheduler::storage::read_sensitive_payload(*value);
    if (!read) return refusal_is_short(read.error());
    const auto written = scheduler::storage::write_sensitive_payload(*read);
    auto again = scheduler::storage::read_sensitive_payload(written);
    check(again && *again == *read, "a written payload reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 0: rule(text); break;
        case 1: input<types::CreateScheduleInput>(text); break;
        case 2: input<types::UpdateScheduleInput>(text); break;
        case 3: input<types::ScheduleStateInput>(text); break;
        case 4: input<types::RunScheduleNowInput>(text); break;
        case 5: input<types::ScheduleRunInput>(text); break;
        case 6: event(text); break;
        default: payload(text); break;
    }
    return 0;
}
