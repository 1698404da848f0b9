// This installation's signing identity for the phone link: four identifiers
// and an Ed25519 public key in the one row of `ondova_installation_identity`,
// with the secret seed only in the signing-key store. Created once, then only
// read and checked against the store; never rotated or replaced. The seed is
// never cached; a check that passed may be remembered (see below).
// Any thread; the caller owns the connection for the whole call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "crypto/ed25519.h"
#include "ondova/identity_key_store.h"
#include "ondova/public_key.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::identity {

// Every identifier is one of these prefixes followed by the installation's
// suffix: 32 lower-case hex digits of a random version-4 UUID.
inline constexpr std::string_view INSTALLATION_ID_PREFIX = "installation.talix.";
inline constexpr std::string_view DEVICE_ID_PREFIX = "device.talix.desktop.";
inline constexpr std::string_view RUNTIME_ID_PREFIX = "runtime.talix.node.";
inline constexpr std::string_view SERVICE_ID_PREFIX = "service.talix.continuity.";
inline constexpr std::string_view PUBLIC_KEY_ID_PREFIX = "key.talix.desktop.";
inline constexpr std::string_view KEYRING_ACCOUNT_PREFIX = "continuity-signing-";

struct OndovaInstallationIdentity {
    std::string installation_id;
    std::string device_id;
    std::string runtime_id;
    std::string service_id;
    OndovaPublicKey public_key;
    std::string keyring_account;
    std::string created_at;  // UTC RFC 3339, whole seconds, "Z"
    std::string updated_at;  // equal to created_at: the row is never updated

    friend bool operator==(const OndovaInstallationIdentity&, const OndovaInstallationIdentity&) = default;
};

// The installation's Ed25519 signing key. Move-only; the seed is wiped when
// the key is destroyed.
struct OndovaSigningKey {
    SecretBuffer seed;  // 32 bytes
    talix::crypto::Ed25519PublicKey public_key{};
};

// The identity row, none when there is none yet.
[[nodiscard]] Result<std::optional<OndovaInstallationIdentity>> load_ondova_installation_identity(
    storage::Connection& database);

// The identity, created (seed in the store first, then the row) when there is
// none, else checked against the store. Nothing is written when a row exists.
[[nodiscard]] Result<OndovaInstallationIdentity> ensure_ondova_installation_identity_with_store(
    storage::Connection& database, OndovaSigningKeyStore& store);

// Succeeds when the stored seed reproduces the identity's public key record.
[[nodiscard]] Result<void> validate_identity_key(const OndovaInstallationIdentity& identity,
                                                 OndovaSigningKeyStore& store);

// validate_identity_key for a service that checks the key on every request
// (the listener's health and signed routes): each check is a keyring read
// over D-Bus, so a check that passed is remembered, for that identity, and
// answers again without a read while this process has changed no
// signing-key entry since (OsOndovaSigningKeyStore::change_count) and
// forget_checked_identity_keys has not run. Only the fact is remembered,
// never the seed. A check that fails forgets. An entry changed by another
// program is seen at the next change here, or when a signature is made
// (ondova_signing_key always reads the entry).
[[nodiscard]] Result<void> validate_identity_key_remembered(const OndovaInstallationIdentity& identity,
                                                            OsOndovaSigningKeyStore& store);

// ensure_ondova_installation_identity_with_store with the remembered check.
[[nodiscard]] Result<OndovaInstallationIdentity> ensure_checked_ondova_installation_identity(
    storage::Connection& database, OsOndovaSigningKeyStore& store);

// Forgets the remembered check, so the next one reads the keyring (an
// account switch, sign-out or a revoked phone trust).
void forget_checked_identity_keys() noexcept;

// The checked signing key of the identity, from one read of its entry; the
// caller owns it.
[[nodiscard]] Result<OndovaSigningKey> ondova_signing_key(const OndovaInstallationIdentity& identity,
                                                          OndovaSigningKeyStore& store);

}  // namespace talix::ondova::identity
