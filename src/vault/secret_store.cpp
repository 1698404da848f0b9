#include "vault/secret_store.h"

#include <string>

#include "keyring/credential_store.h"
#include "providers/oauth/records.h"
#include "providers/oauth/sealed_storage.h"
#include "vault/native_secret_store.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace secret_store_detail {

bool is_sealed_oauth(std::string_view service) { return service == PROVIDER_OAUTH_TOKEN_SERVICE; }

// A read the keyring refused because it is locked, or any other failure.
std::string read_failure(const keyring::CredentialStoreError& error) {
    if (error.kind() == keyring::CredentialErrorKind::NoStorageAccess) return std::string(SECURE_STORAGE_LOCKED);
    return std::string(SECURE_STORAGE_READ_FAILED);
}

}  // namespace secret_store_detail

Result<void> OsVaultSecretStore::store(std::string_view service, std::string_view locator, std::string_view secret) {
    TRY(initialize_native_secret_store());
    if (secret_store_detail::is_sealed_oauth(service)) {
        if (!providers::oauth::store_provider_oauth_token_for_ruvek(m_root, locator, secret))
            return fail(std::string(SECURE_STORAGE_WRITE_FAILED));
        return {};
    }
    auto entry = keyring::linux::Entry::create(service, locator);
    if (!entry) return fail(std::string(SECURE_STORAGE_UNAVAILABLE));
    if (!entry->set_password(secret)) return fail(std::string(SECURE_STORAGE_WRITE_FAILED));
    return {};
}

Result<SecretString> OsVaultSecretStore::load(std::string_view service, std::string_view locator) {
    TRY(initialize_native_secret_store());
    if (secret_store_detail::is_sealed_oauth(service)) {
        auto payload = providers::oauth::load_sealed_or_migrate_legacy(
            m_root, locator, providers::oauth::TOKEN_KIND_SEGMENT, providers::oauth::LEGACY_TOKEN_SERVICE);
        if (!payload || !*payload) return fail(std::string(SECURE_STORAGE_READ_FAILED));
        return std::move(**payload);
    }
    auto entry = keyring::linux::Entry::create(service, locator);
    if (!entry) return fail(std::string(SECURE_STORAGE_UNAVAILABLE));
    auto secret = entry->get_password();
    if (!secret) return fail(secret_store_detail::read_failure(secret.error()));
    return std::move(*secret);
}

Result<void> OsVaultSecretStore::delete_secret(std::string_view service, std::string_view locator) {
    TRY(initialize_native_secret_store());
    if (secret_store_detail::is_sealed_oauth(service)) {
        if (!providers::oauth::delete_sealed_and_legacy(m_root, locator, providers::oauth::TOKEN_KIND_SEGMENT,
                                                        providers::oauth::LEGACY_TOKEN_SERVICE))
            return fail(std::string(SECURE_STORAGE_DELETE_FAILED));
        return {};
    }
    auto entry = keyring::linux::Entry::create(service, locator);
    if (!entry) return fail(std::string(SECURE_STORAGE_UNAVAILABLE));
    auto deleted = entry->delete_credential();
    if (!deleted && !deleted.error().is_no_entry()) return fail(std::string(SECURE_STORAGE_DELETE_FAILED));
    return {};
}

Result<bool> OsVaultSecretStore::present(std::string_view service, std::string_view locator) {
    TRY(initialize_native_secret_store());
    if (secret_store_detail::is_sealed_oauth(service)) {
        // The sealed storage is a local file: reading it is the check.
        auto payload = providers::oauth::load_sealed_or_migrate_legacy(
            m_root, locator, providers::oauth::TOKEN_KIND_SEGMENT, providers::oauth::LEGACY_TOKEN_SERVICE);
        if (!payload) return fail(std::string(SECURE_STORAGE_READ_FAILED));
        return payload->has_value();
    }
    // Asks the keyring whether the item exists; the secret is not read.
    auto found = keyring::presence_read_only(service, locator);
    if (!found) return fail(secret_store_detail::read_failure(found.error()));
    return *found;
}

}  // namespace talix::vault
