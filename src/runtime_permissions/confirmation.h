// Widening permission changes waiting for the user's confirmation. The core
// issues one confirmation per refused widening request, bound to the request
// as it was made (runtime, whoAsked, the exact change, thread), usable once
// and only within CONFIRMATION_LIFETIME; confirming it performs that stored
// request, never one the caller supplies. Any thread; the table's mutex is a
// leaf (the write itself runs after it is released).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtime_permissions/agent_request.h"

namespace talix::runtime_permissions {

inline constexpr std::chrono::seconds CONFIRMATION_LIFETIME{300};

inline constexpr std::string_view UNKNOWN_CONFIRMATION_SENTENCE =
    "This permission confirmation is unknown, was already used, or has expired.";

struct PendingPermissionConfirmation {
    std::string id;
    AgentRuntimePermissionRequest request;
    json::Value requested;  // the change as it would be written
    std::chrono::steady_clock::time_point expires;
};

// Remembers a refused widening request; returns its confirmation id.
std::string issue_permission_confirmation(const AgentRuntimePermissionRequest& request, json::Value requested,
                                          std::chrono::steady_clock::time_point now);

// The confirmations that have not expired, oldest first, for the user to
// review.
std::vector<PendingPermissionConfirmation> pending_permission_confirmations(
    std::chrono::steady_clock::time_point now);

// Takes the confirmation (it cannot be used twice) and performs its request
// with the user's consent, audited like any other.
[[nodiscard]] Result<AgentRuntimePermissionResponse> confirm_permission_change(
    const std::filesystem::path& audit_folder, const std::string& id, std::chrono::steady_clock::time_point now);

// Drops a confirmation the user declined; false when it is unknown.
bool decline_permission_change(const std::string& id);

}  // namespace talix::runtime_permissions
