// The six transfer actions of the local control channel. Each builds the
// production context (account-service transport, workspace root, transfer
// state folder, one clock reading), runs on the calling connection's thread
// and returns one JSON value whose keys are sorted, or one error sentence.
#pragma once

#include <string>

#include "account_transfer/requests/params.h"
#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer::requests {

[[nodiscard]] Result<json::Value> control_preview(std::string source);
[[nodiscard]] Result<json::Value> control_prepare(PrepareParams params);
[[nodiscard]] Result<json::Value> control_execute(ExecuteParams params);
[[nodiscard]] Result<json::Value> control_status(StatusParams params);
[[nodiscard]] Result<json::Value> control_rollback(ExecuteParams params);
[[nodiscard]] Result<json::Value> control_complete(ExecuteParams params);

}  // namespace talix::account_transfer::requests
