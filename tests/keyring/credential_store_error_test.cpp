// The sentences of the credential store errors, which callers show after
// their own prefix.
#include "keyring/credential_store_error.h"

#include <gtest/gtest.h>

namespace talix::keyring {
namespace credential_store_error_test {

TEST(CredentialStoreError, KindsAndTexts) {
    using Kind = CredentialErrorKind;
    struct Case {
        CredentialStoreError error;
        Kind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {CredentialStoreError::platform_failure("bus gone"), Kind::PlatformFailure, "Platform failure: bus gone"},
        {CredentialStoreError::store_failure(), Kind::PlatformFailure,
         "Platform failure: The desktop credential store could not complete the operation"},
        {CredentialStoreError::no_storage_access("locked"), Kind::NoStorageAccess,
         "Couldn't access platform storage: locked"},
        {CredentialStoreError::no_entry(), Kind::NoEntry, "No matching credential found"},
        {CredentialStoreError::bad_encoding(), Kind::BadEncoding, "Password data is not valid UTF-8"},
        {CredentialStoreError::bad_data_format("short"), Kind::BadDataFormat, "Secret data is malformed: short"},
        {CredentialStoreError::bad_store_format("odd"), Kind::BadStoreFormat, "Store data is malformed: odd"},
        {CredentialStoreError::too_long("description", 4095), Kind::TooLong,
         "Value of 'description' is longer than the platform limit of 4095 chars"},
        {CredentialStoreError::invalid("user", "cannot be empty"), Kind::Invalid,
         "Value of 'user' is invalid: cannot be empty"},
        {CredentialStoreError::ambiguous(2, "/a, /b"), Kind::Ambiguous, "Entry is matched by 2 credentials: /a, /b"},
        {CredentialStoreError::no_default_store(), Kind::NoDefaultStore,
         "No default store has been set, so cannot search or create entries"},
        {CredentialStoreError::not_supported("prompts"), Kind::NotSupported, "Unsupported: prompts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.is_no_entry(), c.kind == Kind::NoEntry);
    }
}

}  // namespace credential_store_error_test
}  // namespace talix::keyring
