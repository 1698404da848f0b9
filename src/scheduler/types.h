// The scheduler's records: the stored schedule (content opened), the records
// the interface receives (schedule, run, snapshot; written in declared order
// with absent values as null), the tray facts, the five command inputs with
// their one reader each, and the scheduler's clock, which tests may replace.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "scheduler/timing.h"

namespace talix::scheduler::types {

inline constexpr std::string_view RUVEK_PROMPT = "ruvek.prompt";
inline constexpr std::string_view METADATA_ONLY = "continuity.metadata-only";
inline constexpr std::string_view OWNER_SCOPE = "current-account";
inline constexpr std::string_view LATEST_ONLY = "latest-only";

// One schedule as the interface sees it.
struct ScheduleRecord {
    std::string schedule_id;
    std::string owner_scope{OWNER_SCOPE};
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
    std::string state;
    std::string source;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::string missed_run_policy{LATEST_ONLY};
    std::int64_t revision = 0;
    std::optional<std::string> blocked_reason;
    std::string created_at;
    std::string updated_at;
};

// One schedule as storage returns it, title and prompt opened from the seal.
struct StoredSchedule {
    std::string schedule_id;
    std::int64_t owner_account_id = 0;
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
    std::string state;
    std::string source;
    std::string origin_device_id;
    std::optional<std::string> next_run_at;
    std::optional<std::string> last_run_at;
    std::int64_t revision = 0;
    std::optional<std::string> blocked_reason;
    std::string created_at;
    std::string updated_at;

    // The interface's view: no owner, no origin device, fixed scope and policy.
    [[nodiscard]] ScheduleRecord public_record() const;
};

// One row of scheduler_runs minus its owner.
struct ScheduleRunRecord {
    std::string run_id;
    std::string schedule_id;
    std::string trigger;
    std::string scheduled_for;
    std::int64_t attempt = 0;
    std::string status;
    std::string request_id;
    std::optional<std::string> ruvek_run_id;
    bool cancellation_requested = false;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::string sync_status;
    std::optional<std::string> sync_receipt_id;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::string created_at;
    std::string updated_at;
};

struct SchedulerFacts {
    std::optional<std::string> next_run_at;
    std::int64_t active = 0;
    std::int64_t due = 0;
    std::int64_t failed = 0;
};

struct SchedulerSnapshot {
    bool installed_runtime = true;
    bool active_account = false;
    std::optional<std::string> owner_scope;
    std::string worker_status;
    std::string worker_detail;
    std::optional<std::string> next_wake_at;
    std::int64_t active_schedule_count = 0;
    std::int64_t due_schedule_count = 0;
    std::int64_t failed_run_count = 0;
    std::vector<ScheduleRecord> schedules;
    std::vector<ScheduleRunRecord> runs;
    std::vector<std::string> supported_capabilities;
    std::vector<std::string> blocked_capabilities;
    std::string updated_at;
};

[[nodiscard]] json::Ordered to_json(const ScheduleRecord& record);
[[nodiscard]] json::Ordered to_json(const ScheduleRunRecord& run);
[[nodiscard]] json::Ordered to_json(const SchedulerSnapshot& snapshot);

// ---- command inputs (object form by key, unknown keys skipped; array form
// by position with exactly as many values as fields)

struct CreateScheduleInput {
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
};
struct UpdateScheduleInput {
    std::string schedule_id;
    std::string title;
    std::string capability;
    std::optional<std::string> conversation_id;
    std::optional<std::string> prompt;
    std::string rrule;
    std::string time_zone;
    bool enabled = false;
};
struct ScheduleStateInput {
    std::string schedule_id;
    bool enabled = false;
};
struct RunScheduleNowInput {
    std::string schedule_id;
    std::string idempotency_key;
};
struct ScheduleRunInput {
    std::string run_id;
};

const dispatcher::RecordTable& record_table(const CreateScheduleInput*);
const dispatcher::RecordTable& record_table(const UpdateScheduleInput*);
const dispatcher::RecordTable& record_table(const ScheduleStateInput*);
const dispatcher::RecordTable& record_table(const RunScheduleNowInput*);
const dispatcher::RecordTable& record_table(const ScheduleRunInput*);
// The command argument readers (throw the reader's sentence).
void from_json(const json::Value& value, CreateScheduleInput& out);
void from_json(const json::Value& value, UpdateScheduleInput& out);
void from_json(const json::Value& value, ScheduleStateInput& out);
void from_json(const json::Value& value, RunScheduleNowInput& out);
void from_json(const json::Value& value, ScheduleRunInput& out);

// ---- clock

// The scheduler's current UTC time: the system clock unless a test has put
// its own in place (set_clock; an empty function restores the system clock).
[[nodiscard]] timing::UtcTime now();
// now() as stored text: whole seconds and "Z".
[[nodiscard]] std::string now_text();
void set_clock(std::function<timing::UtcTime()> clock);

}  // namespace talix::scheduler::types
