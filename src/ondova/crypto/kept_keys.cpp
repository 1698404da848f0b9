#include "ondova/crypto/kept_keys.h"

#include "ondova/crypto/os_key_store.h"

namespace talix::ondova::crypto {

KeptContinuityKeys& KeptContinuityKeys::shared() {
    static OsContinuityKeyStore keyring;
    static KeptContinuityKeys kept(keyring, &OsContinuityKeyStore::change_count);
    return kept;
}

void KeptContinuityKeys::wipe_unless_current(const std::string& holder, std::uint64_t changes) {
    if (m_holder == holder && m_seen_changes == changes) return;
    m_keys.clear();
    m_holder = holder;
    m_seen_changes = changes;
}

Result<std::optional<SecretBuffer>> KeptContinuityKeys::load(const std::string& holder,
                                                             std::string_view keyring_account) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t before = m_changes();
    wipe_unless_current(holder, before);
    if (const auto held = m_keys.find(keyring_account); held != m_keys.end())
        return std::optional<SecretBuffer>(held->second.clone());
    auto loaded = TRY(m_backing.load(keyring_account));
    // An entry written or removed while it was read: hand this answer to the
    // caller, keep nothing.
    if (loaded && m_changes() == before) m_keys.insert_or_assign(std::string(keyring_account), loaded->clone());
    return loaded;
}

void KeptContinuityKeys::drop_all() noexcept {
    std::lock_guard lock(m_mutex);
    m_keys.clear();
    m_holder.clear();
}

std::size_t KeptContinuityKeys::kept_count() const {
    std::lock_guard lock(m_mutex);
    return m_keys.size();
}

Result<std::optional<SecretBuffer>> KeptContinuityKeys::ForHolder::load(std::string_view keyring_account) {
    return m_kept.load(m_holder, keyring_account);
}

Result<void> KeptContinuityKeys::ForHolder::store(std::string_view keyring_account, const SecretBuffer& key) {
    m_kept.drop_all();
    return m_kept.m_backing.store(keyring_account, key);
}

Result<void> KeptContinuityKeys::ForHolder::remove(std::string_view keyring_account) {
    m_kept.drop_all();
    return m_kept.m_backing.remove(keyring_account);
}

}  // namespace talix::ondova::crypto
