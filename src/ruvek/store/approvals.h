// Tool approvals: the row reader of a staged approval, whose preview is
// read only from its sealed column. The operations are RuvekStore methods
// (store.h). An approval goes pending -> executing (claimed, just before
// its effect runs) -> approved, or pending -> rejected, or pending ->
// expired when its run stops waiting for an action. A claim whose effect
// never started goes back to pending; an effect that failed or was cut
// short after it started ends failed (it may have happened, so it is never
// carried out again). A cancel or a rejection that meets an executing
// approval lets its effect finish and record, then ends the run cancelled.
// On the store's thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"

namespace talix::storage {
class Statement;
}

namespace talix::ruvek::store {

inline constexpr std::string_view APPROVAL_COLUMNS =
    "approval_id, run_id, tool_call_id, tool_id, status, preview_ciphertext, created_at, resolved_at";

[[nodiscard]] Result<types::RuvekToolApproval> row_to_tool_approval(const storage::Statement& row,
                                                                    const cipher::RuvekFieldCipher& cipher,
                                                                    std::string_view owner_account_ref);

}  // namespace talix::ruvek::store
