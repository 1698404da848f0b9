// The OS keyring backend of the API-key vault, prepared once per process. The
// vault is not built yet, so there is nothing to prepare. Any thread.
#pragma once

#include "base/result.h"

namespace talix::vault {

inline constexpr std::string_view SECURE_STORAGE_UNAVAILABLE = "vault_secure_storage_unavailable";

// Prepares the keyring backend; fails with SECURE_STORAGE_UNAVAILABLE when it
// cannot be used.
[[nodiscard]] Result<void> initialize_native_secret_store();

}  // namespace talix::vault
