#include "keyring/stores.h"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace talix::keyring {
namespace {

class SystemKernelKeyring final : public KernelKeyring {
public:
    std::expected<std::int32_t, int> search(const std::string& description) override {
        const key_serial_t key = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description.c_str(), 0);
        if (key < 0) return std::unexpected(errno);
        return key;
    }

    std::expected<SecretBuffer, int> read(std::int32_t key) override {
        void* raw = nullptr;
        const long size = keyctl_read_alloc(key, &raw);
        if (size < 0) return std::unexpected(errno);
        SecretBuffer bytes(std::span(static_cast<const std::uint8_t*>(raw), static_cast<std::size_t>(size)));
        secure_zero(raw, static_cast<std::size_t>(size));
        std::free(raw);
        return bytes;
    }

    std::expected<void, int> invalidate(std::int32_t key) override {
        if (keyctl_invalidate(key) < 0) return std::unexpected(errno);
        return {};
    }
};

}  // namespace

std::shared_ptr<KernelKeyring> system_kernel_keyring() {
    // Never destroyed, like the rest of the store's process-wide state.
    static const auto* keyring = new std::shared_ptr<KernelKeyring>(std::make_shared<SystemKernelKeyring>());
    return *keyring;
}

CredentialStoreError kernel_key_error(int error) {
    switch (error) {
        case ENOKEY:
        case EKEYEXPIRED:
        case EKEYREVOKED:
        // No kernel key store here (not built in, or forbidden by a sandbox's
        // system-call filter): nothing can be stored in it, so nothing is.
        case ENOSYS:
        case EPERM:
            return CredentialStoreError::no_entry();
        case EACCES:
            return CredentialStoreError::no_storage_access(
                fmt::format("kernel key store: {}", std::generic_category().message(error)));
        default:
            return CredentialStoreError::platform_failure(
                fmt::format("kernel key store: {}", std::generic_category().message(error)));
    }
}

CredentialResult<LegacyKey> LegacyKey::create(std::shared_ptr<KernelKeyring> keyring, std::string_view service,
                                              std::string_view user) {
    std::string description = fmt::format("keyring:{}@{}", user, service);
    if (description.size() > KERNEL_KEY_DESCRIPTION_LIMIT) {
        return fail(CredentialStoreError::too_long("description", KERNEL_KEY_DESCRIPTION_LIMIT));
    }
    return LegacyKey(std::move(keyring), std::move(description));
}

CredentialResult<SecretBuffer> LegacyKey::read() const {
    auto key = m_keyring->search(m_description);
    if (!key) return fail(kernel_key_error(key.error()));
    auto bytes = m_keyring->read(*key);
    if (!bytes) return fail(kernel_key_error(bytes.error()));
    return std::move(*bytes);
}

CredentialResult<void> LegacyKey::remove() const {
    auto key = m_keyring->search(m_description);
    if (!key) return fail(kernel_key_error(key.error()));
    // Invalidation removes the key from every keyring that links it, not
    // only from the session keyring it was found through.
    auto removed = m_keyring->invalidate(*key);
    if (!removed) return fail(kernel_key_error(removed.error()));
    return {};
}

}  // namespace talix::keyring
