// The last step of every store opening: runs of the opening account left
// `queued`, `running` or `cancelling` by a process that ended, and runs
// waiting on an approved tool effect that process was carrying out, become
// `failed` with the code "runtime_interrupted", a sealed error message and
// one interruption receipt; their iterations still `running` end `failed`.
// An effect cut short that way may have happened: its approval ends
// `failed` with a receipt saying so, and it is never run again. Runs this
// process is executing, or queued and not yet taken (live_runs.h), are
// skipped. On the store's connection and thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::store {

inline constexpr std::string_view INTERRUPTED_ERROR_CODE = "runtime_interrupted";
inline constexpr std::string_view INTERRUPTED_ERROR_MESSAGE = "Ruvek runtime was interrupted before terminal persistence";
inline constexpr std::string_view INTERRUPTED_RECEIPT_SUMMARY = "Ruvek run recovered as interrupted";
inline constexpr std::string_view INTERRUPTED_EFFECT_MESSAGE =
    "TALIX OS stopped while an approved tool was running; its effect may have happened and it was not run again";

// "ruvek.receipt.interrupted." + the hex SHA-256 of the run id.
std::string interruption_receipt_id(std::string_view run_id);
// "ruvek.receipt.interrupted-approval." + the hex SHA-256 of the approval id.
std::string interrupted_approval_receipt_id(std::string_view approval_id);

[[nodiscard]] Result<void> mark_interrupted_runs(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                 std::string_view owner_account_ref);

}  // namespace talix::ruvek::store
