// OsContinuityKeyStore: the production key store, keeping each continuity data
// key as the base64url text (no padding) of its 32 bytes in the OS keyring
// entry of service CONTINUITY_KEYRING_SERVICE and the given account, through
// the credential store. Stateless; any thread (the credential store serializes
// keyring access with its own process-wide lock). Every failure, and a stored
// secret that is not exactly 32 bytes of unpadded base64url, gives
// KEYRING_UNAVAILABLE (KEYRING_LOCKED when the keyring is locked); the
// underlying error text is dropped.
#pragma once

#include <cstdint>

#include "ondova/crypto/key_store.h"

namespace talix::ondova::crypto {

class OsContinuityKeyStore final : public ContinuityKeyStore {
public:
    // Counts this process's writes and removals of any continuity key entry
    // (started or not, on entry and on return), so a reader that keeps a key
    // may keep it until the count moves. Entries changed by another program
    // are not seen.
    [[nodiscard]] static std::uint64_t change_count() noexcept;
    // Counts this process's reads of continuity key entries (each one a
    // keyring lookup over D-Bus), found or not: what a served request cost.
    [[nodiscard]] static std::uint64_t read_count() noexcept;

    [[nodiscard]] Result<std::optional<SecretBuffer>> load(std::string_view keyring_account) override;
    [[nodiscard]] Result<void> store(std::string_view keyring_account, const SecretBuffer& key) override;
    [[nodiscard]] Result<void> remove(std::string_view keyring_account) override;
};

}  // namespace talix::ondova::crypto
