// Entry against a real gnome-keyring: round trips, one item per credential,
// the verified write, the two-store delete and the migration lock.
#include <cerrno>
#include <optional>

#include "keyring_fixture.h"

namespace talix::keyring::test {
namespace entry_test {

const std::string SERVICE = "TALIX_OS_TEST_SERVICE";

TEST_F(KeyringTest, WriteReadDeleteRoundTrip) {
    struct Case {
        const char* name;
        std::string secret;
    };
    const Case cases[] = {
        {"plain", "correct horse battery staple"},
        {"multibyte UTF-8", "p\u00e4ssw\u00f6rd \U0001F511 \u5bc6\u7801"},
        {"embedded NUL", std::string("before\0after", 12)},
        {"empty", ""},
        {"large", std::string(64 * 1024, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("round-trip-") + c.name;
        auto credential = entry(SERVICE, user);
        ASSERT_TRUE(credential.set_password(c.secret).has_value());

        auto read = credential.get_password();
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(read->reveal(), c.secret);
        // Exactly one item, addressed by the two attributes and nothing else
        // of ours. (gnome-keyring may expose the item's type as "xdg:schema"
        // once it has reloaded the keyring file; that one is the store's.)
        auto items = stored_items(SERVICE, user);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].secret, c.secret);
        auto attributes = items[0].attributes;
        attributes.erase("xdg:schema");
        EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"service", SERVICE}, {"username", user}}));

        // A second Entry for the same pair sees the same credential.
        auto again = entry(SERVICE, user).get_password();
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_EQ(again->reveal(), c.secret);

        ASSERT_TRUE(credential.delete_credential().has_value());
        EXPECT_TRUE(stored_items(SERVICE, user).empty());
        auto gone = credential.get_password();
        ASSERT_FALSE(gone.has_value());
        EXPECT_TRUE(gone.error().is_no_entry());
        EXPECT_EQ(gone.error().text(), no_entry_text());
        auto deleted_again = credential.delete_credential();
        ASSERT_FALSE(deleted_again.has_value());
        EXPECT_TRUE(deleted_again.error().is_no_entry());
    }
}

TEST_F(KeyringTest, OverwriteReplacesTheSecretWithoutASecondItem) {
    auto credential = entry(SERVICE, "overwrite");
    ASSERT_TRUE(credential.set_password("first").has_value());
    ASSERT_TRUE(credential.set_password("second").has_value());
    ASSERT_TRUE(entry(SERVICE, "overwrite").set_password("third").has_value());
    EXPECT_EQ(stored_secrets(SERVICE, "overwrite"), std::vector<std::string>{"third"});
    // Other users of the same service are separate credentials.
    ASSERT_TRUE(entry(SERVICE, "overwrite-neighbour").set_password("neighbour").has_value());
    EXPECT_EQ(stored_secrets(SERVICE, "overwrite"), std::vector<std::string>{"third"});
    auto read = credential.get_password();
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->reveal(), "third");
}

// A secret replaced over what the caller has just read: the one item holds
// the new secret afterwards, whatever became of the item since the read.
TEST_F(KeyringTest, ReplaceOverWhatWasJustReadLeavesOneItemWithTheNewSecret) {
    const struct {
        const char* name;
        bool removed_since;  // another client removed the item after the read
        bool legacy_beside;  // a kernel copy of the credential appeared since
    } cases[] = {
        {"the item read is replaced", false, false},
        {"an item removed since the read is made again", true, false},
        {"a kernel copy beside it goes", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("replace-") + c.name;
        ASSERT_TRUE(entry(SERVICE, user).set_password("read before").has_value());
        auto credential = entry(SERVICE, user);
        auto read = credential.get_password();
        ASSERT_TRUE(read.has_value()) << read.error().text();
        ASSERT_EQ(read->reveal(), "read before");
        if (c.removed_since) ASSERT_TRUE(entry(SERVICE, user).delete_credential().has_value());
        if (c.legacy_beside) plant_legacy(SERVICE, user, "kernel copy");

        auto replaced = credential.replace_password(read->reveal(), "written after");
        ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
        EXPECT_EQ(stored_secrets(SERVICE, user), std::vector<std::string>{"written after"});
        EXPECT_EQ(legacy_secret(SERVICE, user), std::nullopt);
        auto again = entry(SERVICE, user).get_password();
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_EQ(again->reveal(), "written after");
    }
}

TEST_F(KeyringTest, ProductionStoreInterfaceRoundTrip) {
    CredentialStore& store = os_credential_store();
    const std::string user = "through-interface";
    auto absent = store.presence_read_only(SERVICE, user);
    ASSERT_TRUE(absent.has_value()) << absent.error().text();
    EXPECT_FALSE(*absent);
    ASSERT_TRUE(store.set_password(SERVICE, user, "interface secret").has_value());
    auto present = store.presence_read_only(SERVICE, user);
    ASSERT_TRUE(present.has_value()) << present.error().text();
    EXPECT_TRUE(*present);
    auto read = store.get_password(SERVICE, user);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->reveal(), "interface secret");
    ASSERT_TRUE(delete_keyring_entry(store, SERVICE, user, "Unable to remove test secret").has_value());
    EXPECT_TRUE(stored_items(SERVICE, user).empty());
    // Deleting what is not there is no failure for delete_keyring_entry.
    EXPECT_TRUE(delete_keyring_entry(store, SERVICE, user, "Unable to remove test secret").has_value());
}

TEST_F(KeyringTest, SeveralMatchingItemsAreReportedAndLeftAlone) {
    const std::string user = "duplicated";
    plant_item(SERVICE, user, "one");
    plant_item(SERVICE, user, "two");
    auto credential = entry(SERVICE, user);

    const std::string prefix = "Entry is matched by 2 credentials: /org/freedesktop/secrets/collection/";
    auto expect_ambiguous = [&](const CredentialStoreError& error) {
        EXPECT_EQ(error.kind(), CredentialErrorKind::Ambiguous);
        EXPECT_EQ(error.text().rfind(prefix, 0), 0u) << error.text();
        // Item paths only; no secret reaches the text.
        EXPECT_EQ(error.text().find("one"), std::string::npos) << error.text();
        EXPECT_EQ(error.text().find("two"), std::string::npos) << error.text();
    };
    auto read = credential.get_password();
    ASSERT_FALSE(read.has_value());
    expect_ambiguous(read.error());
    auto written = credential.set_password("three");
    ASSERT_FALSE(written.has_value());
    expect_ambiguous(written.error());
    auto deleted = credential.delete_credential();
    ASSERT_FALSE(deleted.has_value());
    expect_ambiguous(deleted.error());
    auto present = presence_read_only(SERVICE, user);
    ASSERT_FALSE(present.has_value());
    expect_ambiguous(present.error());

    auto secrets = stored_secrets(SERVICE, user);
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(secrets, (std::vector<std::string>{"one", "two"}));
}

// Regression: a write whose read-back differed used to delete the item, so
// the caller lost the secret it had before the failed write.
TEST_F(KeyringTest, ReadBackMismatchKeepsWhatWasThere) {
    struct Case {
        const char* name;
        std::optional<std::string> previous;  // in the Secret Service before
        std::optional<std::string> legacy;    // in the kernel key store before
        bool migrate;                         // get_password instead of set_password
        bool replace = false;                 // replace_password over `previous` instead
    };
    const Case cases[] = {
        {"overwrite restores the previous secret", "previous secret", std::nullopt, false},
        {"first write leaves no item", std::nullopt, std::nullopt, false},
        {"failed write leaves the legacy copy", std::nullopt, "legacy secret", false},
        {"failed migration leaves the legacy copy", std::nullopt, "legacy secret", true},
        {"a replace restores the secret it was given as read", "previous secret", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("mismatch-") + c.name;
        if (c.previous) {
            ASSERT_TRUE(entry(SERVICE, user).set_password(*c.previous).has_value());
        }
        if (c.legacy) plant_legacy(SERVICE, user, *c.legacy);

        auto faulty = std::make_shared<FaultySecretStore>();
        faulty->corrupt_next_read_back = true;
        auto credential = entry_with(SERVICE, user, faulty, system_kernel_keyring());
        std::optional<CredentialStoreError> error;
        if (c.migrate) {
            auto read = credential.get_password();
            ASSERT_FALSE(read.has_value());
            error = read.error();
        } else if (c.replace) {
            auto written = credential.replace_password(*c.previous, "new secret");
            ASSERT_FALSE(written.has_value());
            error = written.error();
        } else {
            auto written = credential.set_password("new secret");
            ASSERT_FALSE(written.has_value());
            error = written.error();
        }
        EXPECT_EQ(error->text(), store_failure_text());
        EXPECT_EQ(error->kind(), CredentialErrorKind::PlatformFailure);

        std::vector<std::string> expected_items;
        if (c.previous) expected_items.push_back(*c.previous);
        EXPECT_EQ(stored_secrets(SERVICE, user), expected_items);
        EXPECT_EQ(legacy_secret(SERVICE, user), c.legacy);
    }
}

TEST_F(KeyringTest, DeleteCoversBothStores) {
    const auto injected = CredentialStoreError::platform_failure("injected Secret Service failure");
    const auto kernel_failure = kernel_key_error(EIO);
    struct Case {
        const char* name;
        bool legacy_present;
        bool primary_present;
        int legacy_errno;  // 0: the real kernel key store
        bool primary_remove_fails;
        std::optional<std::string> error;  // none: success
        bool legacy_left;
        bool primary_left;
    };
    const Case cases[] = {
        {"both deleted", true, true, 0, false, std::nullopt, false, false},
        {"kernel deleted, no item", true, false, 0, false, std::nullopt, false, false},
        {"kernel deleted, item fails", true, true, 0, true, injected.text(), false, true},
        {"no key, item deleted", false, true, 0, false, std::nullopt, false, false},
        {"in neither store", false, false, 0, false, no_entry_text(), false, false},
        {"no key, item fails", false, true, 0, true, injected.text(), false, true},
        {"kernel fails, item untouched", false, true, EIO, false, kernel_failure.text(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("delete-") + c.name;
        if (c.legacy_present) plant_legacy(SERVICE, user, "legacy");
        if (c.primary_present) plant_item(SERVICE, user, "primary");
        auto faulty = std::make_shared<FaultySecretStore>();
        if (c.primary_remove_fails) faulty->remove_error = injected;
        std::shared_ptr<KernelKeyring> kernel = system_kernel_keyring();
        if (c.legacy_errno != 0) kernel = std::make_shared<FailingKernelKeyring>(c.legacy_errno);
        auto credential = entry_with(SERVICE, user, faulty, kernel);

        auto deleted = credential.delete_credential();
        if (c.error) {
            ASSERT_FALSE(deleted.has_value());
            EXPECT_EQ(deleted.error().text(), *c.error);
        } else {
            EXPECT_TRUE(deleted.has_value()) << deleted.error().text();
        }
        EXPECT_EQ(legacy_secret(SERVICE, user).has_value(), c.legacy_left);
        EXPECT_EQ(stored_items(SERVICE, user).size(), c.primary_left ? 1u : 0u);

        // delete_keyring_entry: no entry counts as success, other errors get the label.
        auto labelled = delete_keyring_entry(credential, "Unable to remove test secret");
        if (c.error && *c.error != no_entry_text()) {
            ASSERT_FALSE(labelled.has_value());
            EXPECT_EQ(labelled.error(), "Unable to remove test secret: " + *c.error);
        } else {
            EXPECT_TRUE(labelled.has_value()) << labelled.error();
        }
    }
}

TEST_F(KeyringTest, AbnormalEndUnderTheMigrationLockBreaksItForGood) {
    auto faulty = std::make_shared<FaultySecretStore>();
    faulty->throw_on_write = true;
    auto broken = entry_with(SERVICE, "poisoned", faulty, system_kernel_keyring());
    EXPECT_THROW((void)broken.set_password("never stored"), std::runtime_error);

    auto credential = entry(SERVICE, "poisoned");
    auto read = credential.get_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(),
              "Platform failure: The desktop credential store could not complete the operation");
    auto written = credential.set_password("after the failure");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), store_failure_text());
    auto deleted = credential.delete_credential();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().text(), store_failure_text());
    EXPECT_TRUE(stored_items(SERVICE, "poisoned").empty());
    // The presence test takes no migration lock.
    auto present = presence_read_only(SERVICE, "poisoned");
    ASSERT_TRUE(present.has_value()) << present.error().text();
    EXPECT_FALSE(*present);

    // Repair, so that later tests in this process start from a working lock.
    auto guard = linux::migration_lock().lock_ignoring_poison();
    linux::migration_lock().clear_poison();
}

TEST_F(KeyringTest, NamesThatCannotAddressACredentialAreRefused) {
    struct Case {
        const char* name;
        std::string service;
        std::string user;
        CredentialErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"empty service", "", "u", CredentialErrorKind::Invalid, "Value of 'service' is invalid: cannot be empty"},
        {"empty user", SERVICE, "", CredentialErrorKind::Invalid, "Value of 'user' is invalid: cannot be empty"},
        {"NUL in user", SERVICE, std::string("ada\0bob", 7), CredentialErrorKind::Invalid,
         "Value of 'user' is invalid: cannot contain a NUL character"},
        {"non-UTF-8 service", "svc\xff", "u", CredentialErrorKind::Invalid,
         "Value of 'service' is invalid: is not valid UTF-8"},
        {"description over the kernel limit", SERVICE, std::string(4096, 'u'), CredentialErrorKind::TooLong,
         "Value of 'description' is longer than the platform limit of 4095 chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = linux::Entry::create(c.service, c.user);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), c.kind);
        EXPECT_EQ(made.error().text(), c.text);
        auto present = presence_read_only(c.service, c.user);
        ASSERT_FALSE(present.has_value());
        EXPECT_EQ(present.error().text(), c.text);
    }
    // The longest description the kernel takes still makes an Entry.
    const std::string longest_user(4095 - std::string("keyring:@").size() - SERVICE.size(), 'u');
    auto longest = linux::Entry::create(SERVICE, longest_user);
    ASSERT_TRUE(longest.has_value()) << longest.error().text();
    ASSERT_TRUE(longest->set_password("fits").has_value());
}

TEST_F(KeyringTest, RestartedKeyringIsReachedAgain) {
    ASSERT_TRUE(entry(SERVICE, "restart").set_password("before").has_value());
    m_keyring.reset();
    auto session = talix::test::KeyringSession::start();
    ASSERT_TRUE(session.has_value()) << session.error();
    m_keyring = std::move(*session);

    // The new daemon starts with an empty keyring, and the store talks to it
    // rather than to the session it had opened with the old one.
    auto credential = entry(SERVICE, "restart");
    auto read = credential.get_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is_no_entry()) << read.error().text();
    ASSERT_TRUE(credential.set_password("after").has_value());
    EXPECT_EQ(stored_secrets(SERVICE, "restart"), std::vector<std::string>{"after"});
}

// The store asks the bus for the keyring daemon behind the name only when
// the name's owner changed: after a long run of reads from one daemon, each
// new daemon (an empty keyring, as after a crash and a restart) is still the
// one read and written, never the session opened with the one before.
TEST_F(KeyringTest, NewKeyringDaemonIsFollowedAfterManyQuietReads) {
    auto credential = entry(SERVICE, "new-daemon");
    ASSERT_TRUE(credential.set_password("first").has_value());
    for (int i = 0; i < 50; ++i) {
        auto read = credential.get_password();
        ASSERT_TRUE(read.has_value()) << read.error().text();
        ASSERT_EQ(read->reveal(), "first");
    }
    for (const std::string secret : {"second", "third"}) {
        SCOPED_TRACE(secret);
        m_keyring.reset();
        auto session = talix::test::KeyringSession::start_fresh();
        ASSERT_TRUE(session.has_value()) << session.error();
        m_keyring = std::move(*session);

        auto before = credential.get_password();
        ASSERT_FALSE(before.has_value());
        EXPECT_TRUE(before.error().is_no_entry()) << before.error().text();
        auto written = credential.set_password(secret);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        auto read = credential.get_password();
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(read->reveal(), secret);
        EXPECT_EQ(stored_secrets(SERVICE, "new-daemon"), std::vector<std::string>{secret});
    }
}

TEST_F(KeyringTest, UnreachableSecretServiceIsNeverNoEntry) {
    ASSERT_TRUE(entry(SERVICE, "unreachable").set_password("kept").has_value());
    m_keyring->stop_keyring_daemon();
    // Initialised already, so Entry::create succeeds; every operation must
    // then fail with a failure, never claim that the credential is missing.
    auto credential = linux::Entry::create(SERVICE, "unreachable");
    ASSERT_TRUE(credential.has_value()) << credential.error().text();
    auto read = credential->get_password();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), CredentialErrorKind::PlatformFailure) << read.error().text();
    auto written = credential->set_password("lost?");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), CredentialErrorKind::PlatformFailure) << written.error().text();
    auto deleted = credential->delete_credential();
    ASSERT_FALSE(deleted.has_value());
    EXPECT_FALSE(deleted.error().is_no_entry()) << deleted.error().text();
    auto present = presence_read_only(SERVICE, "unreachable");
    ASSERT_FALSE(present.has_value());
    EXPECT_FALSE(present.error().is_no_entry()) << present.error().text();
}

// The store's write with its read-back in one: what it hands back is what
// the item now holds, read from the service, for a new item and a replaced
// one alike; several matching items are refused and left as they were.
TEST_F(KeyringTest, AWriteReadsBackWhatTheItemNowHolds) {
    auto store = secret_service_store();
    const struct {
        const char* name;
        std::vector<std::string> planted;  // items there before
        bool written;
        std::vector<std::string> after;
    } cases[] = {
        {"a new item", {}, true, {"written"}},
        {"a replaced item", {"before"}, true, {"written"}},
        {"several items", {"one", "two"}, false, {"one", "two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("read-back-") + c.name;
        for (const auto& secret : c.planted) plant_item(SERVICE, user, secret);
        const std::string secret = "written";
        auto read_back = store->write_and_read_back(
            SERVICE, user, std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
        ASSERT_EQ(read_back.has_value(), c.written);
        if (read_back) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_back->reveal().data()), read_back->reveal().size()),
                      "written");
        } else {
            EXPECT_EQ(read_back.error().kind(), CredentialErrorKind::Ambiguous);
        }
        auto secrets = stored_secrets(SERVICE, user);
        std::sort(secrets.begin(), secrets.end());
        EXPECT_EQ(secrets, c.after);
    }
}

// A write over the credential the store has just read goes to that item
// directly; whatever another client did to the item since, the secret
// lands in the one item of the credential and no other credential changes.
TEST_F(KeyringTest, AWriteAfterAReadLandsInTheCredentialsOneItem) {
    auto store = secret_service_store();
    const auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const struct {
        const char* name;
        bool deleted;                  // another client deleted the item after the read
        std::optional<std::string> neighbour;  // then made another credential, this user
        std::optional<std::string> remade;     // then made this credential again, with this secret
    } cases[] = {
        {"the item as read", false, std::nullopt, std::nullopt},
        {"the item deleted", true, std::nullopt, std::nullopt},
        {"another credential made after the delete", true, "neighbour", std::nullopt},
        {"the credential made again by another client", true, std::nullopt, "theirs"},
        {"the credential made again and another beside it", true, "neighbour", "theirs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("after-read-") + c.name;
        const std::string neighbour_user = user + " (neighbour)";
        plant_item(SERVICE, user, "before");
        auto read = store->read(SERVICE, user);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        if (c.deleted) delete_items(SERVICE, user);
        if (c.neighbour) plant_item(SERVICE, neighbour_user, *c.neighbour);
        if (c.remade) plant_item(SERVICE, user, *c.remade);

        const std::string secret = "written";
        auto read_back = store->write_and_read_back(SERVICE, user, bytes(secret));
        ASSERT_TRUE(read_back.has_value()) << read_back.error().text();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_back->reveal().data()), read_back->reveal().size()),
                  secret);
        EXPECT_EQ(stored_secrets(SERVICE, user), std::vector<std::string>{secret});
        if (c.neighbour) EXPECT_EQ(stored_secrets(SERVICE, neighbour_user), std::vector<std::string>{*c.neighbour});

        // The next write, and one without its read-back, after a write.
        ASSERT_TRUE(store->write(SERVICE, user, bytes("again")).has_value());
        EXPECT_EQ(stored_secrets(SERVICE, user), std::vector<std::string>{"again"});
        if (c.neighbour) EXPECT_EQ(stored_secrets(SERVICE, neighbour_user), std::vector<std::string>{*c.neighbour});
    }
}

}  // namespace entry_test
}  // namespace talix::keyring::test
