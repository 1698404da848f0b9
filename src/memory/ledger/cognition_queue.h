// The row mapping of cognition jobs and the owner's view of their error
// texts. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/types/cognition.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

// The job columns in the order row_to_cognition_job reads them.
inline constexpr std::string_view COGNITION_JOB_COLUMNS =
    "job_id, kind, payload_json, input_hash, status, output_json, output_hash, receipt_id, created_at,"
    " completed_at, agent_id, error_text";

[[nodiscard]] Result<types::CognitionJob> row_to_cognition_job(const storage::Statement& row);

// The text itself, or "cognition error details are protected" when the
// secret screen finds a credential in it.
[[nodiscard]] std::string cognition_error_for_owner_surface(std::string_view error);

}  // namespace talix::memory::ledger
