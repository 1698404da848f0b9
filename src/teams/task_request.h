// What passes between the parts of the Teams delegation engine: the request
// that names one task for one seat, and the fixed words the engine writes
// into the document (delegation states, terminal outcomes). Plain values and
// pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "teams/state.h"

namespace talix::teams {

// One task for one seat: the argument of the task commands. Ten required
// texts; the role contract, difficulty and SSH host may be absent or null.
// Unknown keys are skipped. No lengths are checked here.
struct TeamTaskExecutionRequest {
    std::string team_id;
    std::string agent_id;
    std::string task_id;
    std::string task_title;
    std::string runtime_id;
    std::string runtime_kind;
    std::string runtime_label;
    std::string model_id;
    std::optional<RoleContract> role_contract;
    std::optional<std::string> difficulty;
    std::string instruction;
    std::string working_directory;
    std::optional<std::string> ssh_host;

    friend bool operator==(const TeamTaskExecutionRequest&, const TeamTaskExecutionRequest&) = default;
};

const dispatcher::RecordTable& record_table(const TeamTaskExecutionRequest*);
void from_json(const json::Value& value, TeamTaskExecutionRequest& out);

// Delegation states the engine writes and acts on (byte for byte).
inline constexpr std::string_view DELEGATION_ASSIGNED = "assigned";
inline constexpr std::string_view DELEGATION_RUNNING = "running";
inline constexpr std::string_view DELEGATION_DONE = "done";
inline constexpr std::string_view DELEGATION_BLOCKED = "blocked";

// Terminal outcome words of the ledger.
inline constexpr std::string_view OUTCOME_SUCCEEDED = "SUCCEEDED";
inline constexpr std::string_view OUTCOME_FAILED = "FAILED";
inline constexpr std::string_view OUTCOME_UNKNOWN = "UNKNOWN";

// "assigned" or "running" exactly: the seat cannot be claimed.
[[nodiscard]] bool delegation_busy(std::string_view state);

}  // namespace talix::teams
