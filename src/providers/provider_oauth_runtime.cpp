#include "providers/provider_oauth_runtime.h"

#include <limits>

#include "providers/oauth/completion.h"

namespace talix::providers {

Result<ProviderOAuthRuntimeView> reconcile_provider_oauth_runtime(storage::Connection& db) {
    const auto status = TRY(oauth::reconcile_provider_oauth_runtime(db));
    ProviderOAuthRuntimeView view;
    view.listener_ready = status.oauth_listener_ready;
    if (status.oauth_expires_at_epoch_ms) {
        view.expires_at_epoch_ms = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*status.oauth_expires_at_epoch_ms, std::numeric_limits<std::int64_t>::max()));
    }
    view.error = status.oauth_error;
    return view;
}

}  // namespace talix::providers
