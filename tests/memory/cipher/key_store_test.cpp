// Field cipher keys in a real gnome-keyring on a private bus: what each load
// reads and writes, checked through a separate libsecret connection; an entry
// holding text is never replaced; concurrent first loads of one entry agree
// on one key; keyring failures keep their own sentences.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "keyring/keyring_fixture.h"
#include "memory/cipher/key_store.h"
#include "support/keyring_session.h"

namespace talix::memory::cipher {
namespace key_store_test {

namespace tc = talix::crypto;
using keyring::test::plant_item;
using keyring::test::stored_items;
using keyring::test::stored_secrets;

const std::string SERVICE(MEMORY_FIELD_KEYRING_SERVICE);

std::vector<std::string> memory_entry(const std::string& scope) {
    return stored_secrets(SERVICE, "memory-fields-" + scope);
}

// The key id worked out here from the text in the keyring.
std::string expected_key_id(const std::string& name_space, const std::string& stored_text) {
    auto key = tc::base64url_decode(stored_text);
    EXPECT_TRUE(key && key->size() == 32) << "stored text is not a 32-byte key";
    return name_space + "." + tc::hex_lower(tc::sha256(key.value_or(tc::Bytes{}))).substr(0, 24);
}

// Locks the default collection through a connection of the test's own.
void lock_default_collection() {
    SecretService* service = keyring::test::open_service();
    ASSERT_NE(service, nullptr);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GList* targets = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    const gint count = secret_service_lock_sync(service, targets, nullptr, &locked, &error);
    g_list_free(targets);
    g_list_free_full(locked, g_object_unref);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(count, 1);
}

TEST(MemoryFieldKeyStore, BlankInputsAreRefusedInOrder) {
    using Load = std::function<Result<std::shared_ptr<Aes256GcmMemoryFieldCipher>>()>;
    struct Case {
        std::string name;
        Load load;
        std::string error;
    };
    const Case cases[] = {
        {"empty scope", [] { return load_or_create(""); }, "memory field cipher account scope is required"},
        {"blank scope", [] { return load_or_create(" \t\xE2\x80\x83"); },
         "memory field cipher account scope is required"},
        {"blank scope, existing only", [] { return load_existing("\n"); },
         "memory field cipher account scope is required"},
        {"all blank: service first", [] { return load_or_create_with_keyring(" ", "", "\t"); },
         "field cipher keyring service is required"},
        {"then the account", [] { return load_or_create_with_keyring("svc", " ", ""); },
         "field cipher keyring account is required"},
        {"then the namespace", [] { return load_or_create_with_keyring("svc", "acct", "\xE3\x80\x80"); },
         "field cipher key id namespace is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = c.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
    }
}

// Needs a process that has not reached a keyring yet: the credential store
// remembers its first successful connection (ctest runs each case alone).
TEST(MemoryFieldKeyStore, UnreachableKeyringIsReportedAsUnavailable) {
    auto bus = talix::test::EmptySessionBus::start();
    ASSERT_TRUE(bus) << bus.error();
    if (keyring::initialize()) GTEST_SKIP() << "this process already connected to a keyring";

    const std::string prefix = "field cipher keyring unavailable: Platform failure: ";
    for (auto loaded : {load_or_create("account.1"), load_existing("account.1"),
                        load_or_create_with_keyring("TALIX_OS_TEST", "entry", "key.test")}) {
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
    }
}

class MemoryFieldKeyringTest : public keyring::test::KeyringTest {};

TEST_F(MemoryFieldKeyringTest, LoadExistingCreatesNothingAndLoadOrCreateMakesOneKey) {
    auto missing = load_existing("account.42");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "memory field cipher key is not present for this account");
    EXPECT_TRUE(memory_entry("account.42").empty());

    // Blanks around the scope name the same entry.
    auto created = load_or_create("  account.42\t");
    ASSERT_TRUE(created) << created.error();
    const auto stored = memory_entry("account.42");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].size(), 43u);
    const std::string key_id = (*created)->key_id();
    EXPECT_EQ(key_id.size(), 42u);
    EXPECT_EQ(key_id, expected_key_id("key.memory.fields", stored[0]));

    auto existing = load_existing("account.42");
    ASSERT_TRUE(existing) << existing.error();
    EXPECT_EQ((*existing)->key_id(), key_id);
    auto again = load_or_create("account.42");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->key_id(), key_id);
    EXPECT_EQ(memory_entry("account.42"), stored);

    // What one load sealed, another load of the entry opens.
    const auto context = MemoryCipherContext::for_sealed_fields("mem-1", "evt-1", 1);
    auto sealed = (*created)->seal({.context = context, .plaintext = SecretString(std::string_view("{\"title\":\"x\"}"))});
    ASSERT_TRUE(sealed) << sealed.error();
    auto opened = (*existing)->open(context, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->reveal(), "{\"title\":\"x\"}");

    auto other = load_or_create("account.43");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE((*other)->key_id(), key_id);
    auto refused = (*other)->open(context, *sealed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "memory sealed fields do not match the active cipher key");
}

TEST_F(MemoryFieldKeyringTest, AnEntryHoldingTextIsNeverOverwritten) {
    const std::string valid = tc::base64url_encode(tc::Bytes(32, 0x5c));
    struct Case {
        std::string scope;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"padded", valid + "=", "memory field cipher key encoding is invalid"},
        {"standard-alphabet", "+" + valid.substr(1), "memory field cipher key encoding is invalid"},
        {"surrounded-by-blanks", " " + valid + " ", "memory field cipher key encoding is invalid"},
        {"thirty-three-bytes", tc::base64url_encode(tc::Bytes(33, 1)), "memory field cipher key length is invalid"},
        {"sixteen-bytes", tc::base64url_encode(tc::Bytes(16, 1)), "memory field cipher key length is invalid"},
        {"not-utf8", "\xFF\xFE\xFD", "field cipher keyring read failed: Password data is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        plant_item(SERVICE, "memory-fields-" + c.scope, c.text);
        for (auto loaded : {load_or_create(c.scope), load_existing(c.scope), load_or_create(c.scope)}) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), c.error);
        }
        EXPECT_EQ(memory_entry(c.scope), std::vector<std::string>{c.text});
    }
}

// Regression: two first loads of one entry each found it empty and each
// wrote a key; the first key, and all it had sealed, was lost.
TEST_F(MemoryFieldKeyringTest, ConcurrentFirstLoadsOfOneEntryGetOneKey) {
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::vector<std::string> ids(THREADS);
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Both forms name the same entry, so they share its lock.
            auto loaded = i % 2 == 0 ? load_or_create("account.race")
                                     : load_or_create_with_keyring(SERVICE, "memory-fields-account.race",
                                                                   "key.memory.fields");
            if (loaded) {
                ids[i] = (*loaded)->key_id();
            } else {
                errors[i] = loaded.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < THREADS; ++i) EXPECT_EQ(errors[i], "") << "thread " << i;

    const auto stored = memory_entry("account.race");
    ASSERT_EQ(stored.size(), 1u);
    const std::string stored_id = expected_key_id("key.memory.fields", stored[0]);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{stored_id});
}

TEST_F(MemoryFieldKeyringTest, GeneralFormUsesItsOwnServiceEntryAndNamespace) {
    auto loaded = load_or_create_with_keyring(" TALIX_OS_PROVIDER_TEST ", "\toauth-provider ", " key.provider.oauth ");
    ASSERT_TRUE(loaded) << loaded.error();
    const auto items = stored_items("TALIX_OS_PROVIDER_TEST", "oauth-provider");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ((*loaded)->key_id(), expected_key_id("key.provider.oauth", items[0].secret));
    EXPECT_TRUE(memory_entry("oauth-provider").empty());
}

TEST_F(MemoryFieldKeyringTest, EntryTheKeyringCannotNameIsReported) {
    const std::string prefix = "field cipher keyring entry failed: ";
    auto with_nul = load_or_create(std::string("account\0x", 9));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), prefix + "Value of 'user' is invalid: cannot contain a NUL character");
    auto not_utf8 = load_or_create_with_keyring("TALIX_OS_TEST", "entry-\xC3", "key.test");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), prefix + "Value of 'user' is invalid: is not valid UTF-8");
    auto too_long = load_or_create(std::string(5000, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), prefix + "Value of 'description' is longer than the platform limit of 4095 chars");
}

TEST_F(MemoryFieldKeyringTest, KeyringThatStopsAnsweringIsAReadFailureNotAMissingKey) {
    auto first = load_or_create("account.1");
    ASSERT_TRUE(first) << first.error();
    m_keyring->stop_keyring_daemon();

    const std::string prefix = "field cipher keyring read failed: ";
    for (auto loaded : {load_existing("account.1"), load_existing("account.2"), load_or_create("account.2")}) {
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
    }
}

TEST_F(MemoryFieldKeyringTest, KeyThatCannotBeWrittenMakesNoCipher) {
    lock_default_collection();
    auto loaded = load_or_create("account.locked");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "field cipher keyring write failed: Couldn't access platform storage: the keyring stayed locked; "
              "unlock it when the desktop asks, then try again");
    EXPECT_TRUE(memory_entry("account.locked").empty());
}

}  // namespace key_store_test
}  // namespace talix::memory::cipher
