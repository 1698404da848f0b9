// The xAI device sign-in commands: turn the pending xAI browser sign-in into
// a device-code attempt (the user types a short code on another device),
// poll it at the pace the server asks for, and cancel it. Each follows the
// lease shape of the provider step's commands: capture under the
// account-authority transition lock, talk to xAI without it, commit fenced
// under it. They wait on the network and the keyring: the table puts the
// start in the provider-setup lane, the poll and the cancel on the blocking
// pool (the lease fences them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/record_codec.h"
#include "providers/oauth/records.h"
#include "providers/provider_commands.h"
#include "providers/provider_lease.h"
#include "workspace/app_state.h"

namespace talix::providers {

// What the interface may see of a device attempt: never the device code.
struct XaiDeviceAuthorizationPublic {
    std::string attempt_id;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_at_epoch_ms = 0;
    std::uint64_t interval_seconds = 1;
};
void to_json(json::Ordered& out, const XaiDeviceAuthorizationPublic& device);

struct XaiDeviceAuthorizationStartResult {
    workspace::AppState state;
    XaiDeviceAuthorizationPublic device;
};
void to_json(json::Ordered& out, const XaiDeviceAuthorizationStartResult& result);

struct XaiDeviceAuthorizationPollResult {
    workspace::AppState state;
    std::string phase;
    std::string message;
    std::uint64_t retry_after_seconds = 0;
    bool retryable = false;
};
void to_json(json::Ordered& out, const XaiDeviceAuthorizationPollResult& result);

struct XaiDeviceAuthorizationCancelInput {
    std::string attempt_id;
};
const dispatcher::RecordTable& record_table(const XaiDeviceAuthorizationCancelInput*);
void from_json(const json::Value& value, XaiDeviceAuthorizationCancelInput& out);

inline constexpr std::string_view XAI_START_BROWSER_FIRST =
    "Start an xAI browser login before switching to device-code authorization.";
inline constexpr std::string_view XAI_REFERENCE_UNAVAILABLE = "Pending xAI authorization reference is unavailable.";
inline constexpr std::string_view XAI_OTHER_ACCOUNT = "Pending xAI authorization belongs to a different account.";
inline constexpr std::string_view XAI_DEVICE_NOT_STARTED = "xAI device-code authorization has not been started.";
inline constexpr std::string_view XAI_OWNER_CHANGED_BEFORE_POLL =
    "Pending xAI authorization ownership changed before polling.";
inline constexpr std::string_view XAI_DEVICE_UNAVAILABLE = "Pending xAI device authorization is unavailable.";
inline constexpr std::string_view XAI_OWNER_CHANGED_BEFORE_COMPLETION =
    "Pending xAI authorization ownership changed before completion.";
inline constexpr std::string_view XAI_ATTEMPT_UNAVAILABLE = "xAI device authorization attempt is unavailable.";
inline constexpr std::string_view XAI_NOT_ACTIVE = "The active provider is not xAI.";
inline constexpr std::string_view XAI_ATTEMPT_CHANGED =
    "The pending xAI authorization attempt changed before cancellation.";

[[nodiscard]] Result<XaiDeviceAuthorizationStartResult> start_xai_device_authorization(
    dispatcher::AppHandle& app, ProviderSetupServices& services);
[[nodiscard]] Result<XaiDeviceAuthorizationPollResult> poll_xai_device_authorization();
[[nodiscard]] Result<workspace::AppState> cancel_xai_device_authorization(dispatcher::AppHandle& app,
                                                                          ProviderSetupServices& services,
                                                                          const XaiDeviceAuthorizationCancelInput& input);

// A granted token committed for the attempt, its leftovers removed.
[[nodiscard]] Result<workspace::AppState> complete_xai_device_authorization(
    const std::filesystem::path& root, const ProviderAuthorityLease& lease,
    const oauth::ProviderOAuthPendingSecret& pending, const json::Value& token);
// The attempt ended without a token: the state it returns to is committed
// with `message`, then the attempt is removed.
[[nodiscard]] Result<workspace::AppState> finish_xai_device_authorization_failure(
    const std::filesystem::path& root, const ProviderAuthorityLease& lease,
    const oauth::ProviderOAuthPendingSecret& pending, const std::string& message, const std::string& code);

[[nodiscard]] dispatcher::CommandTable xai_device_command_table();

}  // namespace talix::providers
