#include "ondova/crypto/os_key_store.h"

#include <atomic>

#include "crypto/base64.h"
#include "keyring/credential_store.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {

namespace {

std::atomic<std::uint64_t> g_continuity_key_changes{0};
std::atomic<std::uint64_t> g_continuity_key_reads{0};

// Counted on entry and on return, so a reader that raced the change sees a
// different count afterwards either way.
struct CountedKeyChange {
    CountedKeyChange() { g_continuity_key_changes.fetch_add(1); }
    ~CountedKeyChange() { g_continuity_key_changes.fetch_add(1); }
};

Error keyring_unavailable() { return fail(std::string(KEYRING_UNAVAILABLE)); }

// A locked keyring is told apart: unlocking it is all it takes.
Error keyring_refused(const keyring::CredentialStoreError& error) {
    if (error.kind() == keyring::CredentialErrorKind::NoStorageAccess) return fail(std::string(KEYRING_LOCKED));
    return keyring_unavailable();
}

// Opening the entry also prepares the credential store for the process.
keyring::CredentialResult<keyring::linux::Entry> open_entry(std::string_view account) {
    return keyring::linux::Entry::create(CONTINUITY_KEYRING_SERVICE, account);
}

}  // namespace

std::uint64_t OsContinuityKeyStore::change_count() noexcept { return g_continuity_key_changes.load(); }

std::uint64_t OsContinuityKeyStore::read_count() noexcept { return g_continuity_key_reads.load(); }

Result<std::optional<SecretBuffer>> OsContinuityKeyStore::load(std::string_view keyring_account) {
    g_continuity_key_reads.fetch_add(1);
    auto entry = open_entry(keyring_account);
    if (!entry) return keyring_unavailable();
    auto secret = entry->get_password();
    if (!secret) {
        if (secret.error().is_no_entry()) return std::optional<SecretBuffer>();
        return keyring_refused(secret.error());
    }
    auto decoded = talix::crypto::base64url_decode(secret->reveal());
    if (!decoded) return keyring_unavailable();
    const bool usable = decoded->size() == CONTINUITY_KEY_SIZE;
    std::optional<SecretBuffer> key;
    if (usable) key.emplace(*decoded);
    secure_zero(decoded->data(), decoded->size());
    if (!usable) return keyring_unavailable();
    return key;
}

Result<void> OsContinuityKeyStore::store(std::string_view keyring_account, const SecretBuffer& key) {
    if (key.size() != CONTINUITY_KEY_SIZE) return keyring_unavailable();
    const CountedKeyChange counted;
    auto entry = open_entry(keyring_account);
    if (!entry) return keyring_unavailable();
    std::string encoded = talix::crypto::base64url_encode(key.reveal());
    auto written = entry->set_password(encoded);
    secure_wipe(encoded);
    if (!written) return keyring_refused(written.error());
    return {};
}

Result<void> OsContinuityKeyStore::remove(std::string_view keyring_account) {
    const CountedKeyChange counted;
    auto entry = open_entry(keyring_account);
    if (!entry) return keyring_unavailable();
    auto removed = entry->delete_credential();
    if (!removed && !removed.error().is_no_entry()) return keyring_unavailable();
    return {};
}

}  // namespace talix::ondova::crypto
