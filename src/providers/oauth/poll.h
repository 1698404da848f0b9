// Following a pending sign-in from the interface: the poll answers from the
// stored provider state and, when a callback was stored, claims the
// attempt's one-time completion and completes it; the progress report from
// the stored state alone; and the invalidation that removes everything an
// attempt left behind. Blocking (database, keyring, a completion's token
// request); never on the main thread. The account-authority
// transition lock is taken around each database step and released before
// the next; none is held during a completion, a deletion or a listener step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "providers/provider_lease.h"
#include "workspace/app_state.h"

namespace talix::providers::oauth {

struct ProviderOAuthPollResult {
    workspace::AppState state;
    std::string phase;
    std::string message;
    bool retryable = false;
};

// {"state", "phase", "message", "retryable"} in that order.
void to_json(json::Ordered& out, const ProviderOAuthPollResult& result);

// An attempt's expiry (milliseconds since the epoch) as the state document
// holds it: capped at the largest signed value; none stays none.
[[nodiscard]] std::optional<std::int64_t> signed_expiry(std::optional<std::uint64_t> expiry);

[[nodiscard]] Result<workspace::AppState> load_oauth_poll_state_for_lease(
    const std::filesystem::path& root, const ProviderAuthorityLease& lease, bool listener_ready,
    std::optional<std::int64_t> expires_at_epoch_ms, const std::optional<std::string>& listener_error);

[[nodiscard]] Result<ProviderOAuthPollResult> current_provider_oauth_poll_result(const std::filesystem::path& root);

[[nodiscard]] Result<ProviderOAuthPollResult> poll_provider_oauth_callback();

// Cancels the pending attempt: stages the removal of its records in
// `provider_cleanup_status` and commits the connection it was replacing (or
// the disconnected state) with a receipt, then invalidates the attempt and
// records the outcome. A process that stops in between leaves the staged row,
// which resume_staged_oauth_attempt_cleanups finishes. A state that is not
// pending is answered unchanged.
[[nodiscard]] Result<workspace::AppState> cancel_provider_oauth_attempt();

// Removes the attempt's listener, callback, token and pending records, first
// through its pending record, else through its credential reference alone.
[[nodiscard]] Result<void> invalidate_pending_provider_oauth_attempt(const ProviderSetupState& state);

// Finishes the attempt clean-ups a stopped process left staged for the
// leased account: every "pending" row of an attempt's pending record that
// the leased state no longer names is invalidated and its outcome recorded.
// Returns one warning per clean-up that failed or could not be recorded.
// Takes the transition lock around each database step; call without it.
[[nodiscard]] std::vector<std::string> resume_staged_oauth_attempt_cleanups(const std::filesystem::path& root,
                                                                            const ProviderAuthorityLease& lease);

}  // namespace talix::providers::oauth
