// CredentialStoreError: the error of every OS keyring operation. It carries a
// kind, which callers branch on (only "no entry" is told apart from the rest),
// and the sentence shown to the user. A plain value: copy it freely, use it
// from any thread. No error text ever carries secret bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace talix::keyring {

enum class CredentialErrorKind {
    PlatformFailure,
    NoStorageAccess,
    NoEntry,
    BadEncoding,
    BadDataFormat,
    BadStoreFormat,
    TooLong,
    Invalid,
    Ambiguous,
    NoDefaultStore,
    NotSupported,
};

// The start of every no-storage-access sentence: the keyring, or the item,
// is locked and was not unlocked.
inline constexpr std::string_view NO_STORAGE_ACCESS_PREFIX = "Couldn't access platform storage: ";

// Whether `sentence` carries a no-storage-access error, as callers that pass
// the keyring's text on behind a prefix of their own give it.
bool names_no_storage_access(std::string_view sentence);

// Inner text of the one error this wrapper makes itself (the "store failure").
inline constexpr std::string_view STORE_FAILURE_REASON = "The desktop credential store could not complete the operation";

class CredentialStoreError {
public:
    // "Platform failure: <inner>"
    static CredentialStoreError platform_failure(std::string_view inner);
    // "Couldn't access platform storage: <inner>"
    static CredentialStoreError no_storage_access(std::string_view inner);
    // "No matching credential found"
    static CredentialStoreError no_entry();
    // "Password data is not valid UTF-8"
    static CredentialStoreError bad_encoding();
    // "Secret data is malformed: <inner>"
    static CredentialStoreError bad_data_format(std::string_view inner);
    // "Store data is malformed: <text>"
    static CredentialStoreError bad_store_format(std::string_view text);
    // "Value of '<name>' is longer than the platform limit of <limit> chars"
    static CredentialStoreError too_long(std::string_view name, std::size_t limit);
    // "Value of '<name>' is invalid: <reason>"
    static CredentialStoreError invalid(std::string_view name, std::string_view reason);
    // "Entry is matched by <count> credentials: <list>"
    static CredentialStoreError ambiguous(std::size_t count, std::string_view list);
    // "No default store has been set, so cannot search or create entries"
    static CredentialStoreError no_default_store();
    // "Unsupported: <text>"
    static CredentialStoreError not_supported(std::string_view text);
    // The platform failure with STORE_FAILURE_REASON: a poisoned lock or a
    // write whose read-back differed.
    static CredentialStoreError store_failure();

    CredentialErrorKind kind() const noexcept { return m_kind; }
    bool is_no_entry() const noexcept { return m_kind == CredentialErrorKind::NoEntry; }
    const std::string& text() const noexcept { return m_text; }

    friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;

private:
    CredentialStoreError(CredentialErrorKind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    CredentialErrorKind m_kind;
    std::string m_text;
};

template <class T = void>
using CredentialResult = std::expected<T, CredentialStoreError>;

inline std::unexpected<CredentialStoreError> fail(CredentialStoreError error) {
    return std::unexpected<CredentialStoreError>(std::move(error));
}

}  // namespace talix::keyring
