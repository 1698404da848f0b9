#include "memory/cipher/key_store.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "keyring/credential_store.h"

namespace talix::memory::cipher {

namespace {

using Cipher = std::shared_ptr<Aes256GcmMemoryFieldCipher>;

enum class WhenMissing { create, refuse };

// Reading an entry and creating its key is a check-then-write over the
// keyring. Two first loads of one entry that both found it empty would each
// write a key, and whatever the first one sealed before the second write
// could never be opened again. One lock per entry serialises them in this
// process; the map only grows by entries this process loads, which are few
// (one per account and per provider). The locks guard no memory, only the
// order of keyring calls, so a holder that fails leaves nothing to poison.
// Leaky: loads may run on detached threads while the process exits.
std::mutex& creation_lock_for(const std::string& service, const std::string& account) {
    static auto* guard = new std::mutex;
    static auto* locks = new std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>>;
    std::lock_guard lock(*guard);
    auto& slot = (*locks)[{service, account}];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

Result<SecretBuffer> create_key(keyring::linux::Entry& entry) {
    SecretBuffer key(FIELD_KEY_SIZE);
    talix::crypto::fill_random(key.mutable_bytes());
    std::string text = talix::crypto::base64url_encode(key.reveal());
    auto written = entry.set_password(text);
    secure_wipe(text);
    if (!written) return fail("field cipher keyring write failed: " + written.error().text());
    // Use what the entry holds now, not what was drawn: should another
    // process have written the entry meanwhile, its key is the one that
    // stays, and sealing under ours would lose those payloads.
    auto stored = entry.get_password();
    if (!stored) return fail("field cipher keyring read failed: " + stored.error().text());
    return decode_key(stored->reveal());
}

Result<SecretBuffer> read_key(keyring::linux::Entry& entry, WhenMissing when_missing) {
    auto stored = entry.get_password();
    if (stored) return decode_key(stored->reveal());
    if (!stored.error().is_no_entry()) {
        return fail("field cipher keyring read failed: " + stored.error().text());
    }
    if (when_missing == WhenMissing::refuse) {
        return fail("memory field cipher key is not present for this account");
    }
    return create_key(entry);
}

Result<Cipher> load(std::string_view service, std::string_view account, std::string_view key_id_namespace,
                    WhenMissing when_missing) {
    const std::string trimmed_service(unicode::trim_whitespace(service));
    const std::string trimmed_account(unicode::trim_whitespace(account));
    const std::string trimmed_namespace(unicode::trim_whitespace(key_id_namespace));
    if (trimmed_service.empty()) return fail("field cipher keyring service is required");
    if (trimmed_account.empty()) return fail("field cipher keyring account is required");
    if (trimmed_namespace.empty()) return fail("field cipher key id namespace is required");

    if (auto ready = keyring::initialize(); !ready) {
        return fail("field cipher keyring unavailable: " + ready.error().text());
    }
    auto entry = keyring::linux::Entry::create(trimmed_service, trimmed_account);
    if (!entry) return fail("field cipher keyring entry failed: " + entry.error().text());

    std::unique_lock<std::mutex> creating;
    if (when_missing == WhenMissing::create) {
        creating = std::unique_lock(creation_lock_for(trimmed_service, trimmed_account));
    }
    SecretBuffer key = TRY(read_key(*entry, when_missing));
    if (creating.owns_lock()) creating.unlock();

    std::string key_id = key_id_for(trimmed_namespace, key);
    return Aes256GcmMemoryFieldCipher::from_key(std::move(key_id), std::move(key));
}

std::string memory_entry_name(std::string_view trimmed_scope) {
    return std::string(MEMORY_FIELD_ENTRY_PREFIX) + std::string(trimmed_scope);
}

Result<Cipher> load_memory_key(std::string_view account_scope, WhenMissing when_missing) {
    const std::string_view scope = unicode::trim_whitespace(account_scope);
    if (scope.empty()) return fail("memory field cipher account scope is required");
    return load(MEMORY_FIELD_KEYRING_SERVICE, memory_entry_name(scope), MEMORY_KEY_ID_NAMESPACE, when_missing);
}

}  // namespace

Result<Cipher> load_or_create_with_keyring(std::string_view service, std::string_view account,
                                           std::string_view key_id_namespace) {
    return load(service, account, key_id_namespace, WhenMissing::create);
}

Result<Cipher> load_or_create(std::string_view account_scope) {
    return load_memory_key(account_scope, WhenMissing::create);
}

Result<Cipher> load_existing(std::string_view account_scope) {
    return load_memory_key(account_scope, WhenMissing::refuse);
}

}  // namespace talix::memory::cipher
