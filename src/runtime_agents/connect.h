// The one path by which an agent is connected, for the phone's connect route
// and the owner's local connect command: a known agent reconnects as it is;
// a new one needs a runtime that can run phone turns and is installed and
// signed in, and gets its folder under the agents root. Runs on the caller's
// thread with the caller's connection and opens no transaction.
#pragma once

#include <string_view>
#include <utility>

#include "runtime_agents/api_error.h"
#include "runtime_agents/store.h"

namespace talix::runtime_agents {

class RuntimeAgentsEnv;

inline constexpr std::string_view READ_AGENTS_FAILED = "TALIX OS could not read its agents. Try again.";
inline constexpr std::string_view UNKNOWN_RUNTIME = "That runtime is not one TALIX OS knows.";
inline constexpr std::string_view AGENT_FOLDER_INVALID = "Agent folder name is invalid.";
inline constexpr std::string_view AGENT_FOLDER_FAILED = "TALIX OS could not create the agent's folder.";
inline constexpr std::string_view SAVE_AGENT_FAILED = "TALIX OS could not save the agent. Try again.";

// (record, created) or the refusal.
[[nodiscard]] ApiResult<std::pair<store::AgentRecord, bool>> connect_for_account(RuntimeAgentsEnv& env,
                                                                                 storage::Connection& database,
                                                                                 std::string_view owner_account_ref,
                                                                                 store::ConnectInput input);

}  // namespace talix::runtime_agents
