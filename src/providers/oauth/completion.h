// Turning a pending authorization-code sign-in into a connected provider:
// the attempt is checked against the captured provider authority lease, the
// code is exchanged once (a token already stored for the attempt is reused,
// so a retry after a failed commit never spends the code again), the token is
// bound, sealed and read back, and the connected state is committed with its
// receipt in one fenced transaction; failures are recorded truthfully.
// Also the reconciliation of the stored sign-in state with what this process
// holds. Blocking (network, keyring); never on the window's thread. The
// account-authority transition lock is taken only around database steps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "providers/oauth/records.h"
#include "providers/provider_lease.h"
#include "workspace/app_state.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers::oauth {

struct OAuthCompletionError {
    enum class Phase { callback, exchange, credential, bookkeeping };
    Phase phase = Phase::callback;
    std::string message;
};
std::string_view phase_text(OAuthCompletionError::Phase phase);

struct OAuthCompletionOutcome {
    workspace::AppState state;
    std::optional<std::string> warning;
};

using CompletionResult = std::expected<OAuthCompletionOutcome, OAuthCompletionError>;

// The side-effecting steps of the completion core.
struct OAuthCompletionSteps {
    std::function<Result<json::Value>(std::string_view token_ref)> load_token;
    std::function<Result<json::Value>(const ProviderOAuthPendingSecret&, std::string_view code)> exchange;
    std::function<Result<void>(std::string_view token_ref, const json::Value& payload)> store_and_verify;
    std::function<Result<void>(std::string_view pending_ref)> delete_pending;
    std::function<Result<void>(std::string_view provider, std::int64_t owner, std::string_view state)> delete_callback;
    std::function<void(std::string_view provider, std::int64_t owner, std::string_view state)> stop_listener;

    static OAuthCompletionSteps production();
};

// "OAuth provider connected and token readback passed. Snapshot refresh will
// retry later: <error>", or none.
std::optional<std::string> oauth_snapshot_warning(const std::optional<std::string>& snapshot_error);

// The lease's state connected to the token: runs `verify` with the token's
// credential id first; its error leaves the state unchanged.
[[nodiscard]] Result<ProviderSetupState> provider_state_after_verified_token(
    const ProviderSetupState& state, std::string_view token_ref,
    const std::function<Result<void>(std::string_view)>& verify);

[[nodiscard]] CompletionResult complete_provider_oauth_with_pending_and(const std::filesystem::path& root,
                                                                       const ProviderAuthorityLease& lease,
                                                                       const ProviderOAuthPendingSecret& pending,
                                                                       std::string_view callback_text,
                                                                       const OAuthCompletionSteps& steps);

// Deletes the token the attempt replaced; a failure becomes a warning.
void cleanup_replaced_provider_oauth_token(const ProviderOAuthPendingSecret& pending, CompletionResult& result);

// The core with the production steps, the replaced-token clean-up, and on
// failure the persistence of the failure.
[[nodiscard]] CompletionResult complete_provider_oauth_attempt(const std::filesystem::path& root,
                                                              const ProviderAuthorityLease& lease,
                                                              const ProviderOAuthPendingSecret& pending,
                                                              std::string_view callback_text);

// The body of the command `complete_provider_oauth` (a pasted code or
// callback URL). It takes the attempt's completion claim, as the listener
// and the poll do, so one code is never exchanged twice at once.
[[nodiscard]] Result<workspace::AppState> complete_provider_oauth(std::string_view code_or_callback);

// The listener's completion handler for a stored callback record.
[[nodiscard]] Result<void> complete_provider_oauth_from_callback(const ProviderOAuthPendingSecret& pending,
                                                                 const ProviderOAuthCallbackRecord& record);

// ------------------------------------------------------------ failures

[[nodiscard]] ProviderSetupState provider_oauth_error_state(const ProviderSetupState& state, std::string_view error,
                                                            bool drop_credential_ref);

[[nodiscard]] Result<void> persist_provider_oauth_completion_error(const std::filesystem::path& root,
                                                                 const ProviderAuthorityLease& lease,
                                                                 const ProviderOAuthPendingSecret& pending,
                                                                 const OAuthCompletionError& error);

// ------------------------------------------------------------ reconciliation

struct ProviderOAuthRuntimeStatus {
    std::optional<std::uint64_t> oauth_expires_at_epoch_ms;
    std::optional<std::string> oauth_error;
    bool oauth_listener_ready = false;
};

Receipt oauth_runtime_receipt(const ProviderAuthorityLease& lease, std::string_view result, std::string_view reason);

[[nodiscard]] Result<ProviderOAuthPendingSecret> recover_pending_oauth_attempt_with(
    const ProviderSetupState& state, std::uint64_t now_ms,
    const std::function<Result<ProviderOAuthPendingSecret>(std::string_view)>& load_pending);

[[nodiscard]] Result<void> validate_connected_oauth_state_with(
    const ProviderSetupState& state, const std::function<Result<json::Value>(std::string_view)>& load_token);

std::string oauth_recovery_actionable_error(std::string_view error);

[[nodiscard]] Result<ProviderOAuthRuntimeStatus> reconcile_provider_oauth_runtime(storage::Connection& db);

// Lays the status over the state document's provider member.
void overlay_provider_oauth_runtime(workspace::AppState& state, const ProviderOAuthRuntimeStatus& status);

// The body of `refresh_provider_recovery_state`.
[[nodiscard]] Result<workspace::AppState> refresh_provider_recovery_state();

// The listener of an attempt with the production handlers: the callback is
// stored sealed, and a stored code completes the attempt.
[[nodiscard]] Result<void> ensure_oauth_callback_listener(const ProviderOAuthPendingSecret& pending);

}  // namespace talix::providers::oauth
