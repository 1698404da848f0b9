// The steps of a transfer that change data. Execution of one prepared
// transfer: the checks, the destination's confirmation at the account
// service, the safety snapshot, the move and its verification, the receipt
// and completion at the service; its rollback; and the retry of its
// completion. Each runs on the caller's thread and blocks it, holding the
// step lock for its whole run; execution and rollback also hold the
// account-authority transition lock while rows change (taken second,
// released first).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account_transfer/plan.h"
#include "account_transfer/requests/context.h"
#include "account_transfer/requests/params.h"
#include "account_transfer/requests/record.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::requests {

inline constexpr std::uint64_t PAGE_SIZE = 500;
inline constexpr int COMPLETION_ATTEMPTS = 3;

inline constexpr std::string_view DESTINATION_LOGIN_REQUIRED = "The destination sign-in name is required";
inline constexpr std::string_view CONSENT_CHANGED =
    "The data changed since prepare, so consent no longer applies. Nothing was moved; run prepare again.";
// The sentence of a record that stopped in "executing" before its move could
// begin (no snapshot recorded, or no journal opened): nothing was moved, so
// the next locked step marks it cancelled.
inline constexpr std::string_view INTERRUPTED_BEFORE_MOVE =
    "Execution stopped before any row was moved; nothing was moved. Run prepare and execute again.";
// The front of the error of a record that stopped in "executing" once rows
// may have moved; the rollback hint follows it.
inline constexpr std::string_view INTERRUPTED_AFTER_MOVE_BEGAN = "Execution stopped after rows began to move. ";

// The engine's plan for the record: with `transfer_id` for the move, without
// it for consent checks.
[[nodiscard]] migrate::Ctx plan_for(const TransferContext& context, const TransferRecord& record,
                                    bool with_transfer_id);

// "Transfer blocked: " and the dry run's blockers joined with "; ".
[[nodiscard]] std::string blocked_sentence(const std::vector<std::string>& blockers);

// "journals/<transfer id>.jsonl" of the state folder.
[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& state, std::string_view transfer_id);

// The one clock reading as RFC 3339 text (whole seconds, "Z").
[[nodiscard]] std::string now_text(const TransferContext& context);
// The one clock reading in whole Unix seconds.
[[nodiscard]] std::int64_t now_seconds(const TransferContext& context);

// Under the step lock: reads the record again (a step that checked it before
// the lock may have been overtaken) and settles a record that an earlier
// step left in "executing" before any row moved: it becomes "cancelled".
[[nodiscard]] Result<TransferRecord> reload_under_lock(const TransferContext& context, std::string_view transfer_id);
// Under the step lock: a record still "executing" belongs to a step whose
// process is gone. It becomes "interrupted" with the next step in its error
// (rollback once rows may have moved, else prepare and execute again), and
// the safety snapshot of an execution that moved nothing is removed.
void settle_interrupted(const TransferContext& context, TransferRecord& record);
// Whether rows of the record's execution may have moved: its snapshot is
// recorded and its journal exists.
[[nodiscard]] bool move_may_have_begun(const std::filesystem::path& state_folder, const TransferRecord& record);

// Runs the prepared transfer named by `params` and answers the result object
// (keys in ascending order), or an error sentence. The record on disk always
// says how far it got.
[[nodiscard]] Result<json::Value> execute(const TransferContext& context, const ExecuteParams& params);

// Removes what the transfer inserted, from its journal, under the step lock
// and, while rows are removed, the account-authority transition lock.
[[nodiscard]] Result<json::Value> roll_back(const TransferContext& context, const ExecuteParams& params);

// Records completion at the service for an applied transfer, confirming
// again unless the service already shows it completed.
[[nodiscard]] Result<json::Value> retry_completion(const TransferContext& context, const ExecuteParams& params);

}  // namespace talix::account_transfer::requests
