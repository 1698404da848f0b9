// The session index's actions for the local command-line client and the
// interface's two reads of it: each call finds the signed-in account's
// index, runs one action on it under the account-authority transition lock
// (held for the whole call; first in the lock order) and re-checks the
// account afterwards. Blocking; any thread but the main one.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::local_control {

inline constexpr std::string_view UNSUPPORTED_SESSION_ACTION = "Unsupported session control action";

[[nodiscard]] Result<json::Value> local_session_action(std::string_view action, const json::Value& arguments);

// list_session_sources and session_index_progress.
[[nodiscard]] dispatcher::CommandTable session_command_table();

}  // namespace talix::local_control
