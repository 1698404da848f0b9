// The OS keyring backend of the API-key vault, prepared once per process: the
// first call connects the credential store to the Secret Service (bounded in
// time) and the outcome is kept for the life of the process, failure
// included. The vault's own secret operations are not built yet. Any thread;
// concurrent first callers wait for the one that prepares.
#pragma once

#include <string_view>

#include "base/result.h"

namespace talix::vault {

inline constexpr std::string_view SECURE_STORAGE_UNAVAILABLE = "vault_secure_storage_unavailable";

// Success, or SECURE_STORAGE_UNAVAILABLE (the keyring's own text is not
// passed on). Never retried after a failure: later calls return the first
// outcome until the process restarts.
[[nodiscard]] Result<void> initialize_native_secret_store();

}  // namespace talix::vault
