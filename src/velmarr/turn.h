// A turn carried to its end: a batch of the session's queued turns is handed
// to the coding agent as an owned process group, its output parsed and
// recorded into the session and its stream journal, and the turn closed as
// completed, resting or failed before the next batch starts. The worker runs
// on its own thread holding a reference to the runtime; the recording and
// closing steps take the state lock alone, after the submission gate when
// the step can race a new submission. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "velmarr/backends/models.h"
#include "velmarr/runtime.h"
#include "velmarr/state/records.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

inline constexpr std::string_view TURN_COMPLETE = "Turn complete";
inline constexpr std::string_view NO_FINAL_RESPONSE = "Runtime ended without a final response";

// Starts the next queued batch of the owner's session: marks it working with
// the batch in flight, registers the run and starts its worker. The caller
// has checked the account (it holds, or has just left, the memory account
// lease). Gives the request ids of the batch; fails with the refusal.
[[nodiscard]] Result<std::vector<std::string>> start_queued_batch(VelmarrRuntime& runtime,
                                                                  std::string_view owner_account_ref,
                                                                  std::string_view session_id);

inline constexpr std::string_view POLICY_CHANGED_BEFORE_LAUNCH =
    "Velmarr local model policy changed before provider launch.";

// Starts a direct turn (its text, attachments and request id; the request
// id may be empty) or, without one, the next queued batch, as above. With
// an `expected` seat (runtime "runtime.velmarr.<runtime id>" and model, as
// planned for a remote submission) the turn starts only on that seat.
[[nodiscard]] Result<std::vector<std::string>> start_turn(
    VelmarrRuntime& runtime, std::string_view owner_account_ref, std::string_view session_id,
    const std::optional<QueuedTurn>& direct, const std::optional<VelmarrExecutionSelection>& expected = std::nullopt);

// Starts the one queued turn `request_id` of the owner's session at once,
// out of queue order, as a batch of its own. Fails as start_turn, or when
// the turn is no longer pending.
[[nodiscard]] Result<std::vector<std::string>> start_queued_turn(VelmarrRuntime& runtime,
                                                                 std::string_view owner_account_ref,
                                                                 std::string_view session_id,
                                                                 std::string_view request_id);

// Stores a parse result: the native session id, and the events redacted,
// numbered under the state lock and appended to the journal (flushed) after
// it. Drops everything for a stale run or a session that is not the owner's.
void record_stream(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                   std::string_view session_id, RuntimeKind kind, const std::optional<std::string>& native_session_id,
                   std::vector<json::Value> events);

// Closes a turn whose agent exited with status 0; gives the next batch.
[[nodiscard]] std::vector<QueuedTurn> finish_ok(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                std::uint64_t generation, std::string_view session_id,
                                                const std::optional<std::string>& final_text);
// Closes a failed turn; gives the next batch (none when a batch in flight
// went back to the queue).
[[nodiscard]] std::vector<QueuedTurn> finish_error(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                   std::uint64_t generation, std::string_view session_id,
                                                   std::string_view failure);
// For a run that failed before the agent took it: the batch back at the head
// of the queue, then finish_error; nothing starts after it.
void finish_failed_run_and_preserve_queue(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                          std::uint64_t generation, std::string_view session_id,
                                          std::string_view failure, const std::atomic<bool>& cancel);
// Puts the session's batch in flight back at the head of its queue.
void restore_inflight_queued_batch(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                   std::uint64_t generation, std::string_view session_id);
// The same for a run giving back its own batch: nothing happens when the
// batch in flight holds a turn not among `run_ids` (a later run's batch).
void restore_own_inflight_batch(VelmarrRuntime& runtime, std::string_view owner_account_ref, std::uint64_t generation,
                                std::string_view session_id, const std::optional<std::vector<std::string>>& run_ids);

// Forgets the tool's own thread id the session keeps for `kind`, so that the
// turn starting now opens a new thread of the tool: the tools run without
// keeping their session files unless native thread continuity is switched
// on, so a kept id would name a thread the tool no longer has.
void retire_native_session_for_turn(SessionRecord& record, RuntimeKind kind);

// Every text inside `value` passed through sanitize_output(20000).
void redact_event_value(json::Value& value);

}  // namespace talix::velmarr
