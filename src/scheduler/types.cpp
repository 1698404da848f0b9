#include "scheduler/types.h"

#include <chrono>
#include <mutex>

namespace talix::scheduler::types {

namespace {

using dispatcher::field;
using dispatcher::Presence;

json::Ordered nullable(const std::optional<std::string>& value) {
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

std::mutex& clock_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<timing::UtcTime()>& clock_override() {
    static std::function<timing::UtcTime()> clock;
    return clock;
}

}  // namespace

ScheduleRecord StoredSchedule::public_record() const {
    ScheduleRecord out;
    out.schedule_id = schedule_id;
    out.title = title;
    out.capability = capability;
    out.conversation_id = conversation_id;
    out.prompt = prompt;
    out.rrule = rrule;
    out.time_zone = time_zone;
    out.enabled = enabled;
    out.state = state;
    out.source = source;
    out.next_run_at = next_run_at;
    out.last_run_at = last_run_at;
    out.revision = revision;
    out.blocked_reason = blocked_reason;
    out.created_at = created_at;
    out.updated_at = updated_at;
    return out;
}

json::Ordered to_json(const ScheduleRecord& r) {
    json::Ordered out = json::Ordered::object();
    out["scheduleId"] = r.schedule_id;
    out["ownerScope"] = r.owner_scope;
    out["title"] = r.title;
    out["capability"] = r.capability;
    out["conversationId"] = nullable(r.conversation_id);
    out["prompt"] = nullable(r.prompt);
    out["rrule"] = r.rrule;
    out["timeZone"] = r.time_zone;
    out["enabled"] = r.enabled;
    out["state"] = r.state;
    out["source"] = r.source;
    out["nextRunAt"] = nullable(r.next_run_at);
    out["lastRunAt"] = nullable(r.last_run_at);
    out["missedRunPolicy"] = r.missed_run_policy;
    out["revision"] = r.revision;
    out["blockedReason"] = nullable(r.blocked_reason);
    out["createdAt"] = r.created_at;
    out["updatedAt"] = r.updated_at;
    return out;
}

json::Ordered to_json(const ScheduleRunRecord& r) {
    json::Ordered out = json::Ordered::object();
    out["runId"] = r.run_id;
    out["scheduleId"] = r.schedule_id;
    out["trigger"] = r.trigger;
    out["scheduledFor"] = r.scheduled_for;
    out["attempt"] = r.attempt;
    out["status"] = r.status;
    out["requestId"] = r.request_id;
    out["ruvekRunId"] = nullable(r.ruvek_run_id);
    out["cancellationRequested"] = r.cancellation_requested;
    out["errorCode"] = nullable(r.error_code);
    out["errorMessage"] = nullable(r.error_message);
    out["syncStatus"] = r.sync_status;
    out["syncReceiptId"] = nullable(r.sync_receipt_id);
    out["startedAt"] = nullable(r.started_at);
    out["finishedAt"] = nullable(r.finished_at);
    out["createdAt"] = r.created_at;
    out["updatedAt"] = r.updated_at;
    return out;
}

json::Ordered to_json(const SchedulerSnapshot& s) {
    json::Ordered out = json::Ordered::object();
    out["installedRuntime"] = s.installed_runtime;
    out["activeAccount"] = s.active_account;
    out["ownerScope"] = nullable(s.owner_scope);
    out["workerStatus"] = s.worker_status;
    out["workerDetail"] = s.worker_detail;
    out["nextWakeAt"] = nullable(s.next_wake_at);
    out["activeScheduleCount"] = s.active_schedule_count;
    out["dueScheduleCount"] = s.due_schedule_count;
    out["failedRunCount"] = s.failed_run_count;
    json::Ordered schedules = json::Ordered::array();
    for (const auto& schedule : s.schedules) schedules.push_back(to_json(schedule));
    out["schedules"] = std::move(schedules);
    json::Ordered runs = json::Ordered::array();
    for (const auto& run : s.runs) runs.push_back(to_json(run));
    out["runs"] = std::move(runs);
    out["supportedCapabilities"] = s.supported_capabilities;
    out["blockedCapabilities"] = s.blocked_capabilities;
    out["updatedAt"] = s.updated_at;
    return out;
}

const dispatcher::RecordTable& record_table(const CreateScheduleInput*) {
    using R = CreateScheduleInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::title>("title", Presence::required),
        field<&R::capability>("capability", Presence::required),
        field<&R::conversation_id>("conversationId", Presence::optional),
        field<&R::prompt>("prompt", Presence::optional),
        field<&R::rrule>("rrule", Presence::required),
        field<&R::time_zone>("timeZone", Presence::required),
        field<&R::enabled>("enabled", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"CreateScheduleInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const UpdateScheduleInput*) {
    using R = UpdateScheduleInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::schedule_id>("scheduleId", Presence::required),
        field<&R::title>("title", Presence::required),
        field<&R::capability>("capability", Presence::required),
        field<&R::conversation_id>("conversationId", Presence::optional),
        field<&R::prompt>("prompt", Presence::optional),
        field<&R::rrule>("rrule", Presence::required),
        field<&R::time_zone>("timeZone", Presence::required),
        field<&R::enabled>("enabled", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"UpdateScheduleInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ScheduleStateInput*) {
    using R = ScheduleStateInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::schedule_id>("scheduleId", Presence::required),
        field<&R::enabled>("enabled", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ScheduleStateInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const RunScheduleNowInput*) {
    using R = RunScheduleNowInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::schedule_id>("scheduleId", Presence::required),
        field<&R::idempotency_key>("idempotencyKey", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RunScheduleNowInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const ScheduleRunInput*) {
    using R = ScheduleRunInput;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::run_id>("runId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"ScheduleRunInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, CreateScheduleInput& out) {
    out = dispatcher::read_or_throw<CreateScheduleInput>(value);
}
void from_json(const json::Value& value, UpdateScheduleInput& out) {
    out = dispatcher::read_or_throw<UpdateScheduleInput>(value);
}
void from_json(const json::Value& value, ScheduleStateInput& out) {
    out = dispatcher::read_or_throw<ScheduleStateInput>(value);
}
void from_json(const json::Value& value, RunScheduleNowInput& out) {
    out = dispatcher::read_or_throw<RunScheduleNowInput>(value);
}
void from_json(const json::Value& value, ScheduleRunInput& out) { out = dispatcher::read_or_throw<ScheduleRunInput>(value); }

timing::UtcTime now() {
    {
        std::lock_guard lock(clock_mutex());
        if (clock_override()) return clock_override()();
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return timing::UtcTime{seconds.count(), static_cast<std::uint32_t>(nanos.count())};
}

std::string now_text() { return timing::format_seconds_z(now()); }

void set_clock(std::function<timing::UtcTime()> clock) {
    std::lock_guard lock(clock_mutex());
    clock_override() = std::move(clock);
}

}  // namespace talix::scheduler::types
