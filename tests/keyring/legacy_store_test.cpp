// The kernel key store as a legacy source: migration on first read, the
// side-effect-free presence test, and a kernel key store that is missing or
// misbehaves.
#include <cerrno>

#include "keyring_fixture.h"

namespace talix::keyring::test {
namespace legacy_store_test {

const std::string SERVICE = "TALIX_OS_TEST_LEGACY";

TEST_F(KeyringTest, LegacyOnlyCredentialMovesOnFirstRead) {
    plant_legacy(SERVICE, "migrating", "from the kernel");

    // The presence test sees it and changes nothing.
    auto present = presence_read_only(SERVICE, "migrating");
    ASSERT_TRUE(present.has_value()) << present.error().text();
    EXPECT_TRUE(*present);
    EXPECT_EQ(legacy_secret(SERVICE, "migrating"), "from the kernel");
    EXPECT_TRUE(stored_items(SERVICE, "migrating").empty());

    auto credential = entry(SERVICE, "migrating");
    auto read = credential.get_password();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->reveal(), "from the kernel");
    EXPECT_EQ(stored_secrets(SERVICE, "migrating"), std::vector<std::string>{"from the kernel"});
    EXPECT_EQ(legacy_secret(SERVICE, "migrating"), std::nullopt);

    // From now on it is an ordinary Secret Service credential.
    auto again = credential.get_password();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(again->reveal(), "from the kernel");
    auto still_present = presence_read_only(SERVICE, "migrating");
    ASSERT_TRUE(still_present.has_value()) << still_present.error().text();
    EXPECT_TRUE(*still_present);
}

TEST_F(KeyringTest, SecretServiceCopyWinsAndTheKernelCopyIsRemoved) {
    struct Case {
        const char* name;
        bool by_write;  // set_password instead of get_password
    };
    for (const Case c : {Case{"read", false}, Case{"write", true}}) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("both-") + c.name;
        plant_item(SERVICE, user, "current");
        plant_legacy(SERVICE, user, "stale");
        auto credential = entry(SERVICE, user);
        if (c.by_write) {
            ASSERT_TRUE(credential.set_password("newest").has_value());
            EXPECT_EQ(stored_secrets(SERVICE, user), std::vector<std::string>{"newest"});
        } else {
            auto read = credential.get_password();
            ASSERT_TRUE(read.has_value()) << read.error().text();
            EXPECT_EQ(read->reveal(), "current");
            EXPECT_EQ(stored_secrets(SERVICE, user), std::vector<std::string>{"current"});
        }
        EXPECT_EQ(legacy_secret(SERVICE, user), std::nullopt);
    }
}

TEST_F(KeyringTest, PresenceTableAcrossBothStores) {
    struct Case {
        const char* name;
        bool primary;
        bool legacy;
        bool expected;
    };
    const Case cases[] = {
        {"Secret Service only", true, false, true},
        {"kernel only", false, true, true},
        {"both", true, true, true},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("presence-") + c.name;
        if (c.primary) plant_item(SERVICE, user, "primary");
        if (c.legacy) plant_legacy(SERVICE, user, "legacy");
        auto present = presence_read_only(SERVICE, user);
        ASSERT_TRUE(present.has_value()) << present.error().text();
        EXPECT_EQ(*present, c.expected);
        // Nothing moved, nothing removed.
        EXPECT_EQ(stored_items(SERVICE, user).size(), c.primary ? 1u : 0u);
        EXPECT_EQ(legacy_secret(SERVICE, user).has_value(), c.legacy);
    }
}

TEST_F(KeyringTest, LegacySecretThatIsNotUtf8IsMovedThenReported) {
    const std::string bytes = "\xff\xfe\x01 not text";
    plant_legacy(SERVICE, "binary", bytes);
    auto read = entry(SERVICE, "binary").get_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), CredentialErrorKind::BadEncoding);
    EXPECT_EQ(read.error().text(), "Password data is not valid UTF-8");
    EXPECT_EQ(stored_secrets(SERVICE, "binary"), std::vector<std::string>{bytes});
    EXPECT_EQ(legacy_secret(SERVICE, "binary"), std::nullopt);
}

// Regression: where the kernel key store cannot be used at all (ENOSYS, or
// EPERM from a sandbox's system-call filter), a missing credential read as a
// platform failure and blocked sign-in. It must read as no entry, and the
// Secret Service must work normally.
TEST_F(KeyringTest, UnavailableKernelKeyStoreHoldsNothing) {
    struct Case {
        const char* name;
        int error;
    };
    // EKEYREVOKED is not an unavailable store but reads the same: it is what
    // a search reports for a key invalidated a moment ago (by this module's
    // own removal) that the kernel's collector has not unlinked yet.
    for (const Case c : {Case{"ENOSYS", ENOSYS}, Case{"EPERM", EPERM}, Case{"EKEYREVOKED", EKEYREVOKED}}) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("unavailable-") + c.name;
        auto kernel = std::make_shared<FailingKernelKeyring>(c.error);
        auto credential = entry_with(SERVICE, user, secret_service_store(), kernel);

        auto read = credential.get_password();
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().is_no_entry()) << read.error().text();
        auto absent = presence_read_only(SERVICE, user, *secret_service_store(), kernel);
        ASSERT_TRUE(absent.has_value()) << absent.error().text();
        EXPECT_FALSE(*absent);
        auto deleted = credential.delete_credential();
        ASSERT_FALSE(deleted.has_value());
        EXPECT_TRUE(deleted.error().is_no_entry()) << deleted.error().text();

        ASSERT_TRUE(credential.set_password("sandboxed").has_value());
        auto stored = credential.get_password();
        ASSERT_TRUE(stored.has_value()) << stored.error().text();
        EXPECT_EQ(stored->reveal(), "sandboxed");
        auto present = presence_read_only(SERVICE, user, *secret_service_store(), kernel);
        ASSERT_TRUE(present.has_value()) << present.error().text();
        EXPECT_TRUE(*present);
        EXPECT_TRUE(credential.delete_credential().has_value());
        EXPECT_TRUE(stored_items(SERVICE, user).empty());
    }
}

TEST_F(KeyringTest, OtherKernelFailuresAreNotMistakenForNoEntry) {
    struct Case {
        const char* name;
        int error;
        CredentialErrorKind kind;
    };
    const Case cases[] = {
        {"EACCES", EACCES, CredentialErrorKind::NoStorageAccess},
        {"EIO", EIO, CredentialErrorKind::PlatformFailure},
        {"ENOMEM", ENOMEM, CredentialErrorKind::PlatformFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("kernel-failure-") + c.name;
        auto kernel = std::make_shared<FailingKernelKeyring>(c.error);
        auto read = entry_with(SERVICE, user, secret_service_store(), kernel).get_password();
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), c.kind) << read.error().text();
        EXPECT_EQ(read.error().text().find("kernel key store: "), read.error().text().find(':') + 2)
            << read.error().text();
        auto present = presence_read_only(SERVICE, user, *secret_service_store(), kernel);
        ASSERT_FALSE(present.has_value());
        EXPECT_EQ(present.error().kind(), c.kind);
    }
}

// Regression: a write that reached the Secret Service used to be reported as
// failed when only the removal of the old kernel copy failed.
TEST_F(KeyringTest, StuckKernelCopyDoesNotFailASuccessfulWriteOrRead) {
    plant_legacy(SERVICE, "stuck", "old kernel copy");
    auto stuck = std::make_shared<UndeletableKernelKeyring>(EIO);
    auto credential = entry_with(SERVICE, "stuck", secret_service_store(), stuck);

    ASSERT_TRUE(credential.set_password("new secret").has_value());
    EXPECT_EQ(stored_secrets(SERVICE, "stuck"), std::vector<std::string>{"new secret"});
    EXPECT_EQ(legacy_secret(SERVICE, "stuck"), "old kernel copy");
    auto read = credential.get_password();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->reveal(), "new secret");

    // A delete must clear both stores, so there the failure counts, and the
    // Secret Service item is not touched.
    auto deleted = credential.delete_credential();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().text(), kernel_key_error(EIO).text());
    EXPECT_EQ(stored_secrets(SERVICE, "stuck"), std::vector<std::string>{"new secret"});

    // With a working kernel key store the next read clears the stale copy.
    auto healthy = entry(SERVICE, "stuck").get_password();
    ASSERT_TRUE(healthy.has_value()) << healthy.error().text();
    EXPECT_EQ(healthy->reveal(), "new secret");
    EXPECT_EQ(legacy_secret(SERVICE, "stuck"), std::nullopt);
}

}  // namespace legacy_store_test
}  // namespace talix::keyring::test
