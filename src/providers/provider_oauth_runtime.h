// The provider sign-in runtime as the state document reports it: whether a
// callback listener is ready, when the pending attempt expires and the error
// to show for the provider, after providers/oauth reconciled the stored
// sign-in state with this process. Blocking (keyring, database); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers {

struct ProviderOAuthRuntimeView {
    bool listener_ready = false;
    std::optional<std::int64_t> expires_at_epoch_ms;
    std::optional<std::string> error;
};

// Brings the stored provider sign-in state in line with this process and
// reports it.
[[nodiscard]] Result<ProviderOAuthRuntimeView> reconcile_provider_oauth_runtime(storage::Connection& db);

}  // namespace talix::providers
