// Iterations and tool calls of a run: the row readers of both. The
// operations are RuvekStore methods (store.h). On the store's thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"

namespace talix::storage {
class Statement;
}

namespace talix::ruvek::store {

inline constexpr std::string_view TOOL_CALL_COLUMNS =
    "tool_call_id, run_id, provider_call_id, tool_id, iteration, payload_ciphertext, status, requested_at,"
    " completed_at";
inline constexpr std::string_view ITERATION_COLUMNS =
    "run_id, iteration, status, provider_response_id, tool_call_count, completed_tool_call_count, usage_json,"
    " compacted, started_at, finished_at";
// How far back a retry chain is searched for completed tool calls.
inline constexpr int RETRY_ANCESTRY_BOUND = 16;

// A row of TOOL_CALL_COLUMNS (each may be prefixed by a table alias).
[[nodiscard]] Result<types::RuvekToolCall> row_to_tool_call(const storage::Statement& row,
                                                            const cipher::RuvekFieldCipher& cipher,
                                                            std::string_view owner_account_ref);
// A row of ITERATION_COLUMNS; usage that is no JSON reads as {}.
types::RuvekRunIteration row_to_iteration(const storage::Statement& row);

}  // namespace talix::ruvek::store
