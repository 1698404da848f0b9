// The queue of sensitivity approval requests: the control channel's client
// asks to unseal a sensitive memory record or to unmark a sensitive skill,
// and only the owner decides, in the interface. A request is bound to the
// record's revision or the skill's sensitivity digest when it is made, and
// approval applies the change only while that target is unchanged.
//
// The queue is the table sensitivity_approval_requests of the workspace
// database. Every call opens its own connection; statements run one by one
// without a transaction and every state change is guarded by
// state='pending'. Decisions run one at a time in their own lane. No lock of
// this module; the memory and skills operations take their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"
#include "storage/sqlite.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::local_control {

inline constexpr std::string_view APPROVAL_REQUESTED_EVENT = "sensitivity://approval-requested";
inline constexpr std::string_view KIND_MEMORY_UNSEAL = "memory_unseal";
inline constexpr std::string_view KIND_SKILL_UNMARK = "skill_unmark";
inline constexpr std::string_view LOCAL_CLI = "local-cli";
inline constexpr std::string_view REQUEST_ID_PREFIX = "sensitivity.";

inline constexpr std::string_view REQUEST_LIMIT_SENTENCE =
    "sensitivity_request_limit: too many pending sensitivity requests from this requester; wait for the owner to "
    "decide one first";
inline constexpr std::string_view REQUEST_NOT_FOUND = "sensitivity_request_not_found";
inline constexpr std::string_view REQUEST_STALE_SENTENCE =
    "sensitivity_request_stale: the record or skill changed since this request was made; ask the agent to request "
    "again";
inline constexpr std::string_view INVALID_REQUEST_KIND = "invalid_sensitivity_request";
inline constexpr std::string_view MEMORY_UNAVAILABLE = "memory_unavailable";
inline constexpr std::int64_t PENDING_LIMIT = 20;

// Adds the three later columns to a table made before they existed.
[[nodiscard]] Result<void> upgrade_sensitivity_approval_schema(storage::Connection& db);

// Creates the table when missing and upgrades an older one.
[[nodiscard]] Result<void> prepare_sensitivity_approval_table(storage::Connection& db);

// The workspace database and the signed-in account; with `writing` the
// table is made ready first (a read leaves the schema as it is).
[[nodiscard]] Result<std::pair<storage::Connection, accounts::authority::ActiveAccountAuthority>>
sensitivity_approval_connection(bool writing = true);

struct QueuedApproval {
    json::Value reply;  // {"id", "kind", "requestId", "state": "pending"}
    std::string request_id;
};

// Creation's database steps for `owner`: the pending duplicate answered
// again, a superseded one made stale, the limit, the insert.
[[nodiscard]] Result<QueuedApproval> queue_sensitivity_approval(storage::Connection& db, std::string_view owner,
                                                                std::string_view kind, std::string_view item_id,
                                                                std::optional<std::int64_t> target_revision,
                                                                std::optional<std::string> target_digest,
                                                                std::string_view requester);

// Queues a request from the control channel's client ("local-cli") and tells
// the interface; the reply object or the error.
[[nodiscard]] Result<json::Value> create_sensitivity_approval(dispatcher::AppHandle& app, std::string_view kind,
                                                              std::string_view item_id,
                                                              std::optional<std::int64_t> target_revision,
                                                              std::optional<std::string> target_digest);

// {"requests": [...]}: the signed-in account's pending requests, newest first.
[[nodiscard]] Result<json::Value> list_sensitivity_approval_requests();

// What a decision reads and changes outside the queue.
struct ApprovalOperations {
    // The digest a sensitivity mark of the skill binds; none when it has no version.
    std::function<Result<std::optional<std::string>>(std::string_view skill_id)> current_skill_digest;
    // Removes the skill's sensitive mark as the owner.
    std::function<Result<void>(std::string_view skill_id)> unmark_skill;
    // The record's current revision; none when the account has no such record.
    std::function<Result<std::optional<std::int64_t>>(std::string_view memory_id)> record_revision;
    // The owner's unseal of the record.
    std::function<Result<void>(std::string_view memory_id)> unseal_record;
};

// The operations of the skills catalog and of the phone link's memory state
// ("memory_unavailable" while that state is not installed).
[[nodiscard]] ApprovalOperations production_approval_operations();

// {"requestId", "state": "approved" | "denied"}, or the error.
[[nodiscard]] Result<json::Value> decide_sensitivity_approval_request_on(std::string_view request_id, bool approve,
                                                                         const ApprovalOperations& operations);
// The same on an open connection, for the requests of `owner`.
[[nodiscard]] Result<json::Value> decide_sensitivity_approval_request_in(storage::Connection& db, std::string_view owner,
                                                                         std::string_view request_id, bool approve,
                                                                         const ApprovalOperations& operations);
[[nodiscard]] Result<json::Value> decide_sensitivity_approval_request(const std::string& request_id, bool approve);

// list_sensitivity_approval_requests and decide_sensitivity_approval_request.
[[nodiscard]] dispatcher::CommandTable approval_command_table();

}  // namespace talix::local_control
