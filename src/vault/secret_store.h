// The one place vault secrets are written, read and deleted. The database
// keeps only a keyring service name and an opaque locator per secret; the
// secret itself lives in the OS keyring (the Secret Service through the
// credential store), except the provider setup's OAuth payloads, which the
// project keeps sealed in the workspace's token storage: their service
// "TALIX_OS_PROVIDER_OAUTH_TOKEN" is served from there. The error texts are
// fixed and carry nothing of the keyring's own detail. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace talix::vault {

inline constexpr std::string_view SECURE_STORAGE_WRITE_FAILED = "vault_secure_storage_write_failed";
inline constexpr std::string_view SECURE_STORAGE_READ_FAILED = "vault_secure_storage_read_failed";
inline constexpr std::string_view SECURE_STORAGE_DELETE_FAILED = "vault_secure_storage_delete_failed";
// The keyring is there and the key is in it, but the keyring is locked and
// its unlock prompt was dismissed or not answered in time: unlocking it
// brings the key back, so this is not said as a key that cannot be read.
inline constexpr std::string_view SECURE_STORAGE_LOCKED = "vault_secure_storage_locked";

class VaultSecretStore {
public:
    virtual ~VaultSecretStore() = default;
    [[nodiscard]] virtual Result<void> store(std::string_view service, std::string_view locator,
                                             std::string_view secret) = 0;
    [[nodiscard]] virtual Result<SecretString> load(std::string_view service, std::string_view locator) = 0;
    // A secret that is already gone counts as deleted.
    [[nodiscard]] virtual Result<void> delete_secret(std::string_view service, std::string_view locator) = 0;
    // Whether the secret is there, without reading it where the store can
    // tell; an error when it cannot be told (a store that does not say).
    [[nodiscard]] virtual Result<bool> present(std::string_view service, std::string_view locator) {
        (void)service;
        (void)locator;
        return fail(std::string(SECURE_STORAGE_READ_FAILED));
    }
};

class OsVaultSecretStore final : public VaultSecretStore {
public:
    // `workspace_root` holds the sealed OAuth token storage.
    explicit OsVaultSecretStore(std::filesystem::path workspace_root) : m_root(std::move(workspace_root)) {}

    Result<void> store(std::string_view service, std::string_view locator, std::string_view secret) override;
    Result<SecretString> load(std::string_view service, std::string_view locator) override;
    Result<void> delete_secret(std::string_view service, std::string_view locator) override;
    Result<bool> present(std::string_view service, std::string_view locator) override;

private:
    std::filesystem::path m_root;
};

}  // namespace talix::vault
