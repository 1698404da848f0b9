// OsContinuityKeyStore: the production key store, keeping each continuity data
// key as the base64url text (no padding) of its 32 bytes in the OS keyring
// entry of service CONTINUITY_KEYRING_SERVICE and the given account, through
// the credential store. Stateless; any thread (the credential store serializes
// keyring access with its own process-wide lock). Every failure, and a stored
// secret that is not exactly 32 bytes of unpadded base64url, gives
// KEYRING_UNAVAILABLE; the underlying error text is dropped.
#pragma once

#include "ondova/crypto/key_store.h"

namespace talix::ondova::crypto {

class OsContinuityKeyStore final : public ContinuityKeyStore {
public:
    [[nodiscard]] Result<std::optional<SecretBuffer>> load(std::string_view keyring_account) override;
    [[nodiscard]] Result<void> store(std::string_view keyring_account, const SecretBuffer& key) override;
    [[nodiscard]] Result<void> remove(std::string_view keyring_account) override;
};

}  // namespace talix::ondova::crypto
