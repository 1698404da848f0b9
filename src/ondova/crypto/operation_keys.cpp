#include "ondova/crypto/operation_keys.h"

namespace talix::ondova::crypto {

Result<std::optional<SecretBuffer>> OperationKeyCache::load(std::string_view keyring_account) {
    std::lock_guard lock(m_mutex);
    if (const auto held = m_keys.find(keyring_account); held != m_keys.end())
        return std::optional<SecretBuffer>(held->second.clone());
    auto loaded = TRY(m_backing.load(keyring_account));
    if (loaded) m_keys.insert_or_assign(std::string(keyring_account), loaded->clone());
    return loaded;
}

Result<void> OperationKeyCache::store(std::string_view keyring_account, const SecretBuffer& key) {
    std::lock_guard lock(m_mutex);
    // Whatever was held under this account is no longer what the keyring has.
    if (const auto held = m_keys.find(keyring_account); held != m_keys.end()) m_keys.erase(held);
    return m_backing.store(keyring_account, key);
}

Result<void> OperationKeyCache::remove(std::string_view keyring_account) {
    std::lock_guard lock(m_mutex);
    if (const auto held = m_keys.find(keyring_account); held != m_keys.end()) m_keys.erase(held);
    return m_backing.remove(keyring_account);
}

}  // namespace talix::ondova::crypto
