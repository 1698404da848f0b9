// The vault's keyring initialisation against a private bus: without a Secret
// Service it fails with the vault's own sentence, and the outcome is kept for
// the process even after a keyring appears.
#include "vault/native_secret_store.h"

#include <gtest/gtest.h>

#include <string>

#include "keyring/credential_store.h"
#include "support/keyring_session.h"

namespace talix::vault {
namespace native_secret_store_test {

TEST(NativeSecretStore, UnavailableKeyringIsRememberedForTheProcess) {
    {
        auto bus = talix::test::EmptySessionBus::start();
        ASSERT_TRUE(bus) << bus.error();
        const auto first = initialize_native_secret_store();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "vault_secure_storage_unavailable");
    }

    // A keyring now answers on the same bus, and the credential store itself
    // would connect; the vault keeps its first outcome.
    auto keyring = talix::test::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    EXPECT_TRUE(keyring::initialize());
    const auto later = initialize_native_secret_store();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "vault_secure_storage_unavailable");
}

}  // namespace native_secret_store_test
}  // namespace talix::vault
