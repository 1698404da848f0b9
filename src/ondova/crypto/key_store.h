// ContinuityKeyStore: where the 32-byte continuity data keys live, one entry
// per keyring account (the registry row names the account). The production
// store (OsContinuityKeyStore) keeps them in the OS keyring; tests may put a
// decorator around it. Implementations must be callable from any thread; the
// caller owns the store and keeps it alive for the call.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::ondova::crypto {

// Fixed keyring service of every continuity data key entry.
inline constexpr std::string_view CONTINUITY_KEYRING_SERVICE = "com.corvantis.zirivuv.continuity-data";
// Keyring account = this prefix + the 32 hex digits of the key id.
inline constexpr std::string_view CONTINUITY_KEYRING_ACCOUNT_PREFIX = "continuity-data-";
// Key id = this prefix + the same 32 hex digits.
inline constexpr std::string_view CONTINUITY_KEY_ID_PREFIX = "dek.continuity.";
inline constexpr std::string_view CONTINUITY_KEY_ALGORITHM = "AES-256-GCM";
inline constexpr std::size_t CONTINUITY_KEY_SIZE = 32;

class ContinuityKeyStore {
public:
    virtual ~ContinuityKeyStore() = default;

    // The key of the entry (exactly 32 bytes), none when the keyring holds no
    // entry for the account, or an error sentence.
    [[nodiscard]] virtual Result<std::optional<SecretBuffer>> load(std::string_view keyring_account) = 0;
    // Writes the 32-byte key as the entry's secret.
    [[nodiscard]] virtual Result<void> store(std::string_view keyring_account, const SecretBuffer& key) = 0;
    // Removes the entry; removing an entry that does not exist succeeds.
    [[nodiscard]] virtual Result<void> remove(std::string_view keyring_account) = 0;
};

}  // namespace talix::ondova::crypto
