// Where the installation's 32-byte Ed25519 signing seed lives: one keyring
// entry per identity, named by the identity row's keyring account. The seed
// never leaves process memory except into that entry. OsOndovaSigningKeyStore
// is the production store (stateless); implementations must be callable from
// any thread, and the caller keeps the store alive for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::ondova::identity {

// Keyring service of the installation's signing seed; the row records it too.
inline constexpr std::string_view SIGNING_KEY_KEYRING_SERVICE = "TALIX_OS_CONTINUITY_IDENTITY";

class OndovaSigningKeyStore {
public:
    virtual ~OndovaSigningKeyStore() = default;

    // The 32-byte seed of the entry, none when the keyring holds no entry for
    // the account, or an "identity_repair_required" sentence.
    [[nodiscard]] virtual Result<std::optional<SecretBuffer>> load(std::string_view account) = 0;
    // Writes the 32-byte seed as the entry's secret.
    [[nodiscard]] virtual Result<void> store(std::string_view account, const SecretBuffer& seed) = 0;
    // Removes the entry; an entry that does not exist counts as removed.
    [[nodiscard]] virtual Result<void> remove(std::string_view account) = 0;
};

// The OS keyring through the credential store: service
// SIGNING_KEY_KEYRING_SERVICE, user = account, secret = the unpadded
// base64url text of the seed (43 characters).
class OsOndovaSigningKeyStore final : public OndovaSigningKeyStore {
public:
    // Counts this process's writes and removals of any signing-key entry
    // (started or not), so a reader that checked a key may keep its answer
    // until the count moves. Entries changed by another program are not seen.
    [[nodiscard]] static std::uint64_t change_count();
    // Counts this process's reads of signing-key entries (each one a keyring
    // lookup over D-Bus), found or not: what a served request cost.
    [[nodiscard]] static std::uint64_t read_count();

    [[nodiscard]] Result<std::optional<SecretBuffer>> load(std::string_view account) override;
    [[nodiscard]] Result<void> store(std::string_view account, const SecretBuffer& seed) override;
    [[nodiscard]] Result<void> remove(std::string_view account) override;
};

}  // namespace talix::ondova::identity
