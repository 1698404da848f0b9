#include "ondova/identity_key_store.h"

#include <atomic>
#include <string>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "keyring/credential_store.h"

namespace talix::ondova::identity {

namespace {

constexpr std::string_view PREFIX = "identity_repair_required: ";

std::atomic<std::uint64_t> g_key_changes{0};
std::atomic<std::uint64_t> g_key_reads{0};

// Counted on entry and on return, so a reader that raced the change sees a
// different count afterwards either way.
struct CountedChange {
    CountedChange() { g_key_changes.fetch_add(1); }
    ~CountedChange() { g_key_changes.fetch_add(1); }
};

Error repair_required(std::string_view sentence, std::string_view detail = {}) {
    std::string text(PREFIX);
    text += sentence;
    text += detail;
    return fail(std::move(text));
}

// Every operation sets up the process's credential store first, so a keyring
// that cannot be reached is told apart from an entry that cannot be opened.
Result<keyring::linux::Entry> open_entry(std::string_view account) {
    if (auto ready = keyring::initialize(); !ready)
        return repair_required("OS keyring unavailable: ", ready.error().text());
    auto entry = keyring::linux::Entry::create(SIGNING_KEY_KEYRING_SERVICE, account);
    if (!entry) return repair_required("OS keyring entry failed: ", entry.error().text());
    return std::move(*entry);
}

}  // namespace

std::uint64_t OsOndovaSigningKeyStore::change_count() { return g_key_changes.load(); }

std::uint64_t OsOndovaSigningKeyStore::read_count() { return g_key_reads.load(); }

Result<std::optional<SecretBuffer>> OsOndovaSigningKeyStore::load(std::string_view account) {
    g_key_reads.fetch_add(1);
    keyring::linux::Entry entry = TRY(open_entry(account));
    auto secret = entry.get_password();
    if (!secret) {
        if (secret.error().is_no_entry()) return std::optional<SecretBuffer>();
        return repair_required("OS keyring read failed: ", secret.error().text());
    }
    auto decoded = talix::crypto::base64url_decode(secret->reveal());
    if (!decoded) return repair_required("signing key encoding is invalid");
    // Taken into a wiping buffer before the size check, so the decoded copy
    // is wiped on every path.
    std::optional<SecretBuffer> seed(std::in_place, *decoded);
    secure_zero(decoded->data(), decoded->size());
    if (seed->size() != talix::crypto::ED25519_KEY_SIZE) return repair_required("signing key has an invalid length");
    return seed;
}

Result<void> OsOndovaSigningKeyStore::store(std::string_view account, const SecretBuffer& seed) {
    // A seed of another size could be written but never loaded again.
    if (seed.size() != talix::crypto::ED25519_KEY_SIZE) return repair_required("signing key has an invalid length");
    const CountedChange counted;
    keyring::linux::Entry entry = TRY(open_entry(account));
    std::string encoded = talix::crypto::base64url_encode(seed.reveal());
    auto written = entry.set_password(encoded);
    secure_wipe(encoded);
    if (!written) return repair_required("OS keyring write failed: ", written.error().text());
    return {};
}

Result<void> OsOndovaSigningKeyStore::remove(std::string_view account) {
    const CountedChange counted;
    keyring::linux::Entry entry = TRY(open_entry(account));
    return keyring::delete_keyring_entry(entry, "identity_repair_required: OS keyring cleanup failed");
}

}  // namespace talix::ondova::identity
