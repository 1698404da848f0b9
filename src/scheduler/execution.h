// One claimed schedule run carried out as a Ruvek turn on the calling (worker)
// thread: checked and prepared under the account-authority transition lock,
// executed outside it, checked again, and finalised (the reply queued into
// the phone conversation, the run completed) or ended with its code. Also the
// endings that could not be written, kept for the next tick, and the fixed
// list of capabilities this desktop does not execute. Worker thread, except
// blocked_capabilities and the pending-ending list (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "scheduler/state.h"
#include "scheduler/types.h"

namespace talix::dispatcher {
class StateRegistry;
}
namespace talix::storage {
class Connection;
}
namespace talix::ruvek::integration {
class RuvekCommandState;
}

namespace talix::scheduler::execution {

inline constexpr std::string_view CANCELLED_BEFORE_DELIVERY = "The schedule run was cancelled before result delivery.";
inline constexpr std::string_view ACCOUNT_CHANGED_DURING_RUN =
    "Account authority changed during execution; no result was synchronized.";
inline constexpr std::string_view RUNTIME_UNAVAILABLE = "The native Ruvek runtime is unavailable.";

[[nodiscard]] std::vector<std::string> blocked_capabilities();

// The Ruvek run the worker is executing right now, so the exit can cancel it.
struct ActiveRuvekRun {
    ActiveAccountAuthority authority;
    std::string ruvek_run_id;
};
// Called with the run once its Ruvek run is prepared, and with none when the
// run has ended.
using ActiveRunReport = std::function<void(std::optional<ActiveRuvekRun>)>;

// Executes the claimed run to its recorded ending. Never fails: every ending
// lands on the run (or, when that write fails, in the pending endings).
void execute_claimed_run(SchedulerState& state, const dispatcher::StateRegistry& states,
                         const types::ScheduleRunRecord& run, const ActiveAccountAuthority& authority,
                         const ActiveRunReport& report = {});

// Under the transition lock: the reply (when there is one) queued to the
// phone, then the run completed in an immediate transaction of its own; a
// run cancelled before the delivery ends "cancelled" instead.
[[nodiscard]] Result<void> finalize_completed_run(SchedulerState& state, const types::ScheduleRunRecord& run,
                                                  const ActiveAccountAuthority& authority,
                                                  const std::optional<std::string>& reply);

// The reply delivery into the phone conversation of the run's schedule:
// ("queued", outbox receipt id), or ("not_applicable", none) when the phone
// never synced the conversation.
[[nodiscard]] Result<std::pair<std::string, std::optional<std::string>>> queue_result_for_ondova(
    ::talix::storage::Connection& db, const types::ScheduleRunRecord& run, const ActiveAccountAuthority& authority,
    std::string_view reply);

// Records an ending with fail_run on a fresh connection; when that write
// fails the ending is kept and written again at the next tick.
void record_ending(SchedulerState& state, std::string_view run_id, std::int64_t account, std::string_view status,
          std::string_view error_code, std::string_view error_message);

// An ending not yet written.
struct PendingEnding {
    std::string run_id;
    std::int64_t account = 0;
    std::string status;
    std::string error_code;
    std::string error_message;
};
// Writes the kept endings of `account` on `db`; those that still fail stay.
void write_pending_endings(::talix::storage::Connection& db, std::int64_t account);
[[nodiscard]] std::vector<PendingEnding> pending_endings();

}  // namespace talix::scheduler::execution
