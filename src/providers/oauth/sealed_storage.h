// Sealed provider OAuth storage: every token payload, pending attempt and
// recorded callback of an account lives AES-256-GCM-sealed in one row of
// `provider_oauth_sealed_secrets`, under the account's key in the keyring
// service "TALIX_OS_PROVIDER_TOKEN_CIPHER", bound to its kind, owner,
// provider, credential reference and row revision. Also the account-bound
// credential references that name the rows, and the plain keyring copies
// older versions kept, which are read once and moved in.
// Any thread: each operation opens its own database connection and holds no
// lock of its own; the cipher key loads take the key store's per-entry lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "memory/cipher/field_cipher.h"

namespace talix::storage {
class Connection;
}

namespace talix::providers::oauth {

inline constexpr std::string_view PROVIDER_TOKEN_CIPHER_SERVICE = "TALIX_OS_PROVIDER_TOKEN_CIPHER";
inline constexpr std::string_view PROVIDER_OAUTH_KEY_ID_NAMESPACE = "key.provider.oauth";
inline constexpr std::string_view LEGACY_TOKEN_SERVICE = "TALIX_OS_PROVIDER_OAUTH_TOKEN";
inline constexpr std::string_view LEGACY_PENDING_SERVICE = "TALIX_OS_PROVIDER_OAUTH_PENDING";
inline constexpr std::string_view LEGACY_CALLBACK_SERVICE = "TALIX_OS_PROVIDER_OAUTH_CALLBACK";

inline constexpr std::string_view TOKEN_KIND_SEGMENT = "oauth-token";
inline constexpr std::string_view PENDING_KIND_SEGMENT = "oauth-pending";
inline constexpr std::string_view CALLBACK_KIND_SEGMENT = "oauth-callback";

using ProviderOAuthCipher = std::shared_ptr<const memory::cipher::MemoryFieldCipher>;

// The provider part of a credential reference: ASCII letters lowered, digits
// kept, every other character "-", then leading and trailing "-" removed.
std::string provider_slug(std::string_view provider);

// "account:<id>:provider:<slug>:oauth-token:<state>" and its pending and
// callback siblings. They check nothing.
std::string provider_oauth_token_id(std::int64_t account_id, std::string_view provider, std::string_view state);
std::string provider_oauth_pending_id(std::int64_t account_id, std::string_view provider, std::string_view state);
std::string provider_oauth_callback_id(std::int64_t account_id, std::string_view provider, std::string_view state);

struct ProviderOAuthSealedIdentity {
    std::int64_t owner_account_id = 0;
    std::string provider;     // the reference's provider segment as written
    std::string secret_kind;  // "token", "pending" or "callback"
};

[[nodiscard]] Result<ProviderOAuthSealedIdentity> provider_oauth_sealed_identity(std::string_view credential_ref,
                                                                                 std::string_view kind_segment);

// The account's field cipher, creating its key on first use.
[[nodiscard]] Result<ProviderOAuthCipher> provider_oauth_cipher(std::int64_t owner_account_id);

memory::cipher::MemoryCipherContext provider_oauth_cipher_context(const ProviderOAuthSealedIdentity& identity,
                                                                  std::string_view credential_ref,
                                                                  std::int64_t revision);

// The table and its index, as one batch. Idempotent.
[[nodiscard]] Result<void> migrate_provider_oauth_sealed_secrets(storage::Connection& db);

[[nodiscard]] Result<void> store_provider_oauth_sealed_payload_at(const std::filesystem::path& root,
                                                                  std::int64_t owner_account_id,
                                                                  std::string_view credential_ref,
                                                                  std::string_view kind_segment,
                                                                  std::string_view plaintext,
                                                                  const ProviderOAuthCipher& cipher);

// The plaintext, or none when the row does not exist.
[[nodiscard]] Result<std::optional<SecretString>> load_provider_oauth_sealed_payload_at(
    const std::filesystem::path& root, std::int64_t owner_account_id, std::string_view credential_ref,
    std::string_view kind_segment, const ProviderOAuthCipher& cipher);

// Deleting a missing row succeeds.
[[nodiscard]] Result<void> delete_provider_oauth_sealed_payload_at(const std::filesystem::path& root,
                                                                   std::int64_t owner_account_id,
                                                                   std::string_view credential_ref,
                                                                   std::string_view kind_segment);

// A plain copy older versions kept in the keyring; none when there is none.
[[nodiscard]] Result<std::optional<SecretString>> load_legacy_provider_oauth_secret(std::string_view service,
                                                                                    std::string_view credential_ref);
// A missing entry counts as deleted.
[[nodiscard]] Result<void> delete_legacy_provider_oauth_secret(std::string_view service,
                                                               std::string_view credential_ref);

// The sealed payload of a reference, or its legacy copy moved into a sealed
// row first (the legacy entry is then deleted, a failure of that ignored);
// none when neither exists.
[[nodiscard]] Result<std::optional<SecretString>> load_sealed_or_migrate_legacy(const std::filesystem::path& root,
                                                                               std::string_view credential_ref,
                                                                               std::string_view kind_segment,
                                                                               std::string_view legacy_service);

// Deletes the sealed row and then, always, the legacy copy.
[[nodiscard]] Result<void> delete_sealed_and_legacy(const std::filesystem::path& root, std::string_view credential_ref,
                                                    std::string_view kind_segment, std::string_view legacy_service);

}  // namespace talix::providers::oauth
