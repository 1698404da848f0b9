// API keys of provider setups in the OS keyring: service
// "TALIX_OS_PROVIDER_SECRET", user the account-bound credential id. Each call
// opens its own keyring entry; any thread, blocking on D-Bus.
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::providers {

inline constexpr std::string_view PROVIDER_SECRET_SERVICE = "TALIX_OS_PROVIDER_SECRET";

// Stores `secret` (the keyring reads it back and compares it).
[[nodiscard]] Result<void> store_provider_secret(std::string_view credential_id, std::string_view secret);

[[nodiscard]] Result<SecretString> load_provider_secret(std::string_view credential_id);

// As load_provider_secret, but a failed read is the keyring's own text
// ("No matching credential found" for a missing key), for a caller whose
// sentence already says that the stored credential could not be read.
[[nodiscard]] Result<SecretString> read_provider_secret(std::string_view credential_id);

}  // namespace talix::providers
