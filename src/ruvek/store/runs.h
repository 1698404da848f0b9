// Runs: the row reader of the run record, the status words and transition
// table of the run lifecycle, and the token counts read from a provider's
// usage report. The operations are RuvekStore methods (store.h). On the
// store's thread; the helpers are pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"
#include "ruvek/types/run_records.h"

namespace talix::storage {
class Statement;
}

namespace talix::ruvek::store {

// The 33 columns row_to_run reads, in its order.
inline constexpr std::string_view RUN_COLUMNS =
    "run_id, conversation_id, requester_message_id, attempt, provider, provider_method, credential_ref, model,"
    " privacy_policy, history_cutoff_message_id, retry_of_run_id, status, cancellation_requested,"
    " allow_memory_read, provider_response_id, error_code, error_message_ciphertext, exit_reason,"
    " iteration_count, provider_call_count, tool_call_count, completed_tool_call_count, invalid_tool_count,"
    " malformed_args_count, no_progress_count, input_tokens, output_tokens, total_tokens,"
    " compacted_message_count, started_at, finished_at, created_at, updated_at";

inline constexpr std::string_view SNAPSHOT_PRIVACY_POLICY = "authorized_content_only.v1";
inline constexpr int RECENT_RUN_LIMIT = 40;
// A turn's request id: its refusal when reused for other input, its bound.
inline constexpr std::string_view REQUEST_REUSED = "Ruvek request id was reused with different turn input";
inline constexpr std::size_t REQUEST_ID_LIMIT = 300;

[[nodiscard]] Result<types::RuvekRun> row_to_run(const storage::Statement& row,
                                                 const cipher::RuvekFieldCipher& cipher,
                                                 std::string_view owner_account_ref);

bool is_run_status(std::string_view status);
// Whether the lifecycle lets a run go from `from` to `to`.
bool run_transition_allowed(std::string_view from, std::string_view to);

struct UsageCounts {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t total = 0;
};

// Input, output and total tokens of a usage report: for each, the first key
// holding a whole number in the signed 64-bit range (negative counts as 0);
// the total is at least input plus output.
UsageCounts usage_counts(const json::Value& usage);

// A prepared run still queued is to be started; any other is answered as it is.
types::RuvekTurnPreparation preparation_of(types::RuvekRunOutcome outcome);

}  // namespace talix::ruvek::store
