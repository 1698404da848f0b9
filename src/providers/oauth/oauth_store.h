// The provider OAuth records that provider setup and its clean-up reach:
// pending sign-in attempts, recorded callbacks and tokens (sealed in the
// workspace database, with legacy plain copies in the keyring), and the
// loopback callback listeners of pending attempts. OAuth sign-in is not
// built yet: nothing is ever stored or listening, so loads find nothing,
// deletes have nothing to remove and stops have nothing to stop. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers::oauth {

inline constexpr std::string_view PENDING_NOT_FOUND = "Provider OAuth transaction was not found.";
inline constexpr std::string_view TOKEN_NOT_FOUND = "Provider OAuth token was not found.";

// What a pending sign-in attempt records about whom it belongs to and what
// it replaces.
struct ProviderOAuthPendingSecret {
    std::string provider;
    std::int64_t owner_account_id = 0;
    std::string state;
    std::optional<std::string> previous_credential_ref;
    std::uint64_t expires_at_epoch_ms = 0;
};

[[nodiscard]] Result<ProviderOAuthPendingSecret> load_provider_oauth_pending(std::string_view credential_ref);
[[nodiscard]] Result<void> delete_provider_oauth_pending(std::string_view credential_ref);
[[nodiscard]] Result<void> delete_provider_oauth_token(std::string_view credential_ref);
[[nodiscard]] Result<void> delete_provider_oauth_callback_identity(std::string_view provider, std::int64_t owner,
                                                                   std::string_view state);
// The stored token payload of `credential_ref`, checked against its binding.
[[nodiscard]] Result<json::Value> load_and_validate_provider_oauth_token(std::string_view credential_ref);

// Creates `provider_oauth_sealed_secrets` and its index when missing.
[[nodiscard]] Result<void> migrate_provider_oauth_sealed_secrets(storage::Connection& db);
[[nodiscard]] Result<void> delete_provider_oauth_sealed_payload_at(const std::filesystem::path& root,
                                                                   std::int64_t owner, std::string_view credential_ref,
                                                                   std::string_view kind);
[[nodiscard]] Result<void> delete_legacy_provider_oauth_secret(std::string_view service,
                                                               std::string_view credential_ref);

// Stops the listener of one attempt / of every attempt of a provider and owner.
void stop_oauth_callback_listener(std::string_view provider, std::int64_t owner, std::string_view state);
void stop_oauth_callback_listeners_for_provider_owner(std::string_view provider, std::int64_t owner);

}  // namespace talix::providers::oauth
