#include "keyring/credential_store_error.h"

#include <fmt/format.h>

namespace talix::keyring {

CredentialStoreError CredentialStoreError::platform_failure(std::string_view inner) {
    return {CredentialErrorKind::PlatformFailure, fmt::format("Platform failure: {}", inner)};
}

CredentialStoreError CredentialStoreError::no_storage_access(std::string_view inner) {
    return {CredentialErrorKind::NoStorageAccess, fmt::format("{}{}", NO_STORAGE_ACCESS_PREFIX, inner)};
}

bool names_no_storage_access(std::string_view sentence) {
    return sentence.find(NO_STORAGE_ACCESS_PREFIX) != std::string_view::npos;
}

CredentialStoreError CredentialStoreError::no_entry() {
    return {CredentialErrorKind::NoEntry, "No matching credential found"};
}

CredentialStoreError CredentialStoreError::bad_encoding() {
    return {CredentialErrorKind::BadEncoding, "Password data is not valid UTF-8"};
}

CredentialStoreError CredentialStoreError::bad_data_format(std::string_view inner) {
    return {CredentialErrorKind::BadDataFormat, fmt::format("Secret data is malformed: {}", inner)};
}

CredentialStoreError CredentialStoreError::bad_store_format(std::string_view text) {
    return {CredentialErrorKind::BadStoreFormat, fmt::format("Store data is malformed: {}", text)};
}

CredentialStoreError CredentialStoreError::too_long(std::string_view name, std::size_t limit) {
    return {CredentialErrorKind::TooLong,
            fmt::format("Value of '{}' is longer than the platform limit of {} chars", name, limit)};
}

CredentialStoreError CredentialStoreError::invalid(std::string_view name, std::string_view reason) {
    return {CredentialErrorKind::Invalid, fmt::format("Value of '{}' is invalid: {}", name, reason)};
}

CredentialStoreError CredentialStoreError::ambiguous(std::size_t count, std::string_view list) {
    return {CredentialErrorKind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, list)};
}

CredentialStoreError CredentialStoreError::no_default_store() {
    return {CredentialErrorKind::NoDefaultStore, "No default store has been set, so cannot search or create entries"};
}

CredentialStoreError CredentialStoreError::not_supported(std::string_view text) {
    return {CredentialErrorKind::NotSupported, fmt::format("Unsupported: {}", text)};
}

CredentialStoreError CredentialStoreError::store_failure() { return platform_failure(STORE_FAILURE_REASON); }

}  // namespace talix::keyring
