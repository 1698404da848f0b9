// Opening a pending sign-in for the user: in the in-app sign-in window (the
// provider's pages, the window's control links, the callback kept by the
// window itself) or in the desktop's default browser. Neither command starts
// an attempt; both reopen the pending one of the provider state and answer
// as the poll does. They run in the provider-setup lane (database,
// keyring, listener); the window's work is posted to the main context, and
// its handlers run there and hand anything blocking to a thread of their own.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "providers/oauth/poll.h"
#include "providers/oauth/records.h"
#include "providers/provider_lease.h"

namespace talix::providers::oauth {

struct CapturedOAuthAuthorization {
    ProviderAuthorityLease lease;
    ProviderOAuthPendingSecret pending;
    std::string authorization_url;
    // Success, or the listener's error text.
    Result<void> listener;
};

// The pending attempt of the provider state with its listener ensured, or
// the finished reply when nothing is pending.
[[nodiscard]] Result<std::variant<ProviderOAuthPollResult, CapturedOAuthAuthorization>>
capture_pending_provider_oauth_authorization(const std::filesystem::path& root);

[[nodiscard]] Result<ProviderOAuthPollResult> open_provider_oauth_authorization(
    const std::shared_ptr<dispatcher::AppHandle>& app);
[[nodiscard]] Result<ProviderOAuthPollResult> open_provider_oauth_in_browser(
    const std::shared_ptr<dispatcher::AppHandle>& app);

// Writes the hand-off line to standard error, then gives the URL to the
// desktop's default browser; does not wait for the browser.
[[nodiscard]] Result<void> open_provider_oauth_url_in_system_browser(std::string_view url);

// The suppression flag of the most recently opened window: once true, that
// window's close handler does not cancel the attempt.
struct ProviderOAuthWindowSuppression {
    std::mutex mutex;
    std::shared_ptr<std::atomic<bool>> flag;
};
ProviderOAuthWindowSuppression& provider_oauth_window_cancel_suppression();

// Raises the current window's suppression flag, then closes the window.
void close_provider_oauth_window_without_cancelling(dispatcher::AppHandle& app);

}  // namespace talix::providers::oauth
