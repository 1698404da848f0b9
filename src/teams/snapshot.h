// The typed snapshot a seat's tool must print: the body read from the tool's
// output (the span from its first "{" to its last "}"), the Teams outcome
// limits, and the stored snapshot made from an accepted body. Free prose is
// never a result. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "teams/state.h"
#include "teams/task_request.h"

namespace talix::teams {

struct RuntimeSnapshotBody {
    std::optional<RuntimeSnapshotStatus> status;
    std::string outcome;
    std::vector<std::string> key_findings;
    std::vector<std::string> open_questions;
    std::vector<SnapshotReceipt> receipts;
};
const dispatcher::RecordTable& record_table(const RuntimeSnapshotBody*);

inline constexpr std::size_t SNAPSHOT_OUTPUT_LIMIT = 262'144;
inline constexpr std::size_t SNAPSHOT_OUTCOME_LIMIT = 20'000;
inline constexpr std::size_t SNAPSHOT_ENTRY_LIMIT = 4'000;
inline constexpr std::size_t SNAPSHOT_LIST_LIMIT = 64;

inline constexpr std::string_view SNAPSHOT_TOO_LARGE =
    "The runtime returned more than the typed snapshot limit. Ask it to return only outcome, key findings, open "
    "questions, and receipts.";
inline constexpr std::string_view SNAPSHOT_MISSING =
    "The runtime did not return a typed snapshot. Retry the task; if it repeats, verify the runtime's headless "
    "command.";
inline constexpr std::string_view SNAPSHOT_INCOMPLETE =
    "The runtime returned an incomplete typed snapshot. Retry the task after checking the runtime connection.";
inline constexpr std::string_view SNAPSHOT_INVALID =
    "The runtime result was not valid typed snapshot JSON. Retry the task; raw transcripts are never accepted.";
inline constexpr std::string_view SNAPSHOT_OVER_LIMITS =
    "The runtime snapshot exceeded the Teams outcome limits. Ask for a concise result and retry.";

// Reads one body object (the whole text, white space around it allowed);
// the error is the reader's detail.
[[nodiscard]] Result<RuntimeSnapshotBody> read_runtime_snapshot_body(std::string_view object_text);
// The whole output of a tool: size, the brace span, the body, the limits.
[[nodiscard]] Result<RuntimeSnapshotBody> parse_runtime_snapshot(std::string_view output);
// The stored snapshot of the request's team, seat and task.
[[nodiscard]] TeamAgentSnapshot snapshot_from_runtime_body(const TeamTaskExecutionRequest& request,
                                                           RuntimeSnapshotBody body);

}  // namespace talix::teams
