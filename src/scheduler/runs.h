// The scheduler's run store: each run's identity from its run key, the four
// ways into the queue (due, missed, manual, retry), reads and the listing,
// then the claim, the Ruvek run attach, completion, failure, cancellation
// and the recovery of runs a process exit interrupted. Plain functions on
// the caller's connection and thread, every statement scoped by the owner
// account; none begins a transaction (the due pass isolates each schedule in
// a savepoint of its own). Database errors become fixed sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scheduler/storage.h"
#include "scheduler/timing.h"
#include "scheduler/types.h"

namespace talix::scheduler::storage {

using types::ScheduleRunRecord;

inline constexpr std::string_view RUN_NOT_FOUND = "Schedule run was not found for the active account.";
inline constexpr std::string_view RUN_ALREADY_QUEUED_THIS_SECOND =
    "A run of this schedule was queued this same second. Wait a moment and choose Run now again.";
inline constexpr std::int64_t MAX_DUE_PER_PASS = 16;
inline constexpr std::int64_t MAX_LISTED_RUNS = 80;

struct DueQueueOutcome {
    std::vector<ScheduleRunRecord> queued_runs;
    std::uint64_t quarantined_schedules = 0;
    // Due schedules whose pass failed for a reason other than their timing
    // (a locked keyring, a busy database): rolled back and left due.
    std::uint64_t deferred_schedules = 0;
};

// "schedule.run." + the first 24 hex digits of SHA-256(run key), and
// "scheduler.request." + the next 24.
struct RunIdentity {
    std::string run_id;
    std::string request_id;
};
[[nodiscard]] RunIdentity run_identity(std::string_view run_key);
// "{schedule id}:{due time with +00:00}".
[[nodiscard]] std::string occurrence_run_key(std::string_view schedule_id, timing::UtcTime due);

[[nodiscard]] Result<ScheduleRunRecord> insert_run(::talix::storage::Connection& db, std::string_view schedule_id,
                                                   std::int64_t account, std::string_view trigger,
                                                   timing::UtcTime scheduled_for, std::int64_t attempt,
                                                   std::string_view run_key);
[[nodiscard]] Result<DueQueueOutcome> queue_due_runs(::talix::storage::Connection& db, Keys& keys,
                                                     std::int64_t account, timing::UtcTime tick);
[[nodiscard]] Result<ScheduleRunRecord> queue_manual_run(::talix::storage::Connection& db, Keys& keys,
                                                         std::string_view schedule_id, std::int64_t account,
                                                         std::string_view idempotency_key,
                                                         timing::UtcTime scheduled_for);
[[nodiscard]] Result<ScheduleRunRecord> queue_retry(::talix::storage::Connection& db, Keys& keys,
                                                    std::string_view run_id, std::int64_t account);
[[nodiscard]] Result<std::optional<ScheduleRunRecord>> load_run_optional(::talix::storage::Connection& db,
                                                                         std::string_view run_id,
                                                                         std::int64_t account);
[[nodiscard]] Result<ScheduleRunRecord> load_run(::talix::storage::Connection& db, std::string_view run_id,
                                                 std::int64_t account);
// The newest 80 runs.
[[nodiscard]] Result<std::vector<ScheduleRunRecord>> list_runs(::talix::storage::Connection& db, std::int64_t account);

// The manual key rule: 8 to 128 bytes after trimming, letters, digits and
// ".-:_" only.
[[nodiscard]] bool valid_idempotency_key(std::string_view key);

// Moves up to `limit` queued runs of active schedules to "running", oldest
// first; a run cancelled or claimed by another caller meanwhile is skipped.
[[nodiscard]] Result<std::vector<ScheduleRunRecord>> claim_queued_runs(::talix::storage::Connection& db,
                                                                       std::int64_t account, std::int64_t limit);
[[nodiscard]] Result<void> attach_ruvek_run(::talix::storage::Connection& db, std::string_view run_id,
                                            std::int64_t account, std::string_view ruvek_run_id);
[[nodiscard]] Result<ScheduleRunRecord> complete_run(::talix::storage::Connection& db, std::string_view run_id,
                                                     std::int64_t account, std::string_view sync_status,
                                                     const std::optional<std::string>& sync_receipt_id);
[[nodiscard]] Result<ScheduleRunRecord> fail_run(::talix::storage::Connection& db, std::string_view run_id,
                                                 std::int64_t account, std::string_view status,
                                                 std::string_view error_code, std::string_view error_message);
[[nodiscard]] Result<ScheduleRunRecord> request_cancellation(::talix::storage::Connection& db,
                                                             std::string_view run_id, std::int64_t account);
// Runs left "running" or "cancelling" become "failed" with "process_restarted".
[[nodiscard]] Result<std::int64_t> recover_interrupted_runs(::talix::storage::Connection& db, std::int64_t account);

}  // namespace talix::scheduler::storage
