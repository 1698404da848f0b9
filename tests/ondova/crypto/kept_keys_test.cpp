// The data keys the phone's signed routes keep between requests, against the
// real keyring, counted: one keyring read per holder while nothing changes;
// another holder, a key entry written or removed in this process, or a drop
// reads again; a missing entry is never kept, and a removed or retired key is
// never served from memory.
#include "ondova/crypto/kept_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto/random.h"
#include "fixture.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {
namespace kept_keys_test {

using namespace testing_support;

std::string keyring_account_of(const ActiveDataKey& key) {
    return std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) + key.key_id.substr(CONTINUITY_KEY_ID_PREFIX.size());
}

SecretBuffer random_key() {
    SecretBuffer key(CONTINUITY_KEY_SIZE);
    talix::crypto::fill_random(key.mutable_bytes());
    return key;
}

TEST_F(ContinuityCryptoTest, KeptKeysAreReadOncePerHolderUntilSomethingChanges) {
    auto active = ensure_active_key(db(), m_store);
    ASSERT_TRUE(active) << active.error();
    KeptContinuityKeys kept(m_store, &OsContinuityKeyStore::change_count);
    m_store.loads = 0;

    // Three requests of one holder: only the first reads the keyring.
    for (int request = 0; request < 3; ++request) {
        auto keys = kept.for_holder("account.1@1");
        auto key = load_key(db(), keys, active->key_id);
        ASSERT_TRUE(key) << key.error();
        EXPECT_TRUE(std::ranges::equal(key->reveal(), active->key.reveal()));
    }
    EXPECT_EQ(m_store.loads, 1);
    EXPECT_EQ(kept.kept_count(), 1u);

    const std::string unrelated = std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) + std::string(32, 'e');
    const SecretBuffer spare = random_key();
    const struct {
        const char* name;
        std::string holder;
        std::function<void()> change;
    } cases[] = {
        {"another account", "account.2@1", [] {}},
        {"a new authority revision of the same account", "account.2@2", [] {}},
        {"another key entry written in this process", "account.2@2",
         [&] { ASSERT_TRUE(m_os_store.store(unrelated, spare)); }},
        {"another key entry removed in this process", "account.2@2",
         [&] { ASSERT_TRUE(m_os_store.remove(unrelated)); }},
        {"a drop (sign-out, account switch, revoked trust)", "account.2@2",
         [&] {
             kept.drop_all();
             EXPECT_EQ(kept.kept_count(), 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const int before = m_store.loads;
        for (int request = 0; request < 2; ++request) {
            auto keys = kept.for_holder(c.holder);
            auto key = load_key(db(), keys, active->key_id);
            ASSERT_TRUE(key) << key.error();
            EXPECT_TRUE(std::ranges::equal(key->reveal(), active->key.reveal()));
        }
        EXPECT_EQ(m_store.loads, before + 1);
        EXPECT_EQ(kept.kept_count(), 1u);
    }
}

TEST_F(ContinuityCryptoTest, KeptKeysNeverOutliveTheirEntryNorRememberAMissingOne) {
    KeptContinuityKeys kept(m_store, &OsContinuityKeyStore::change_count);
    const std::string absent = std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) + std::string(32, 'a');
    for (int request = 0; request < 2; ++request) {
        auto missing = kept.for_holder("account.1@1").load(absent);
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_FALSE(missing->has_value());
    }
    EXPECT_EQ(m_store.loads, 2);
    EXPECT_EQ(kept.kept_count(), 0u);

    auto active = ensure_active_key(db(), m_store);
    ASSERT_TRUE(active) << active.error();
    const std::string account = keyring_account_of(*active);
    auto read_through_kept = [&] {
        auto keys = kept.for_holder("account.1@1");
        return load_key(db(), keys, active->key_id);
    };

    // Removed through the kept store, then through the keyring store
    // directly by another part of this process: either way the next
    // request finds no key.
    ASSERT_TRUE(read_through_kept());
    {
        auto keys = kept.for_holder("account.1@1");
        ASSERT_TRUE(keys.remove(account));
    }
    EXPECT_EQ(read_through_kept(), fail(std::string(KEY_MISSING)));

    ASSERT_TRUE(m_os_store.store(account, active->key));
    ASSERT_TRUE(read_through_kept());
    ASSERT_TRUE(m_os_store.remove(account));
    EXPECT_EQ(read_through_kept(), fail(std::string(KEY_MISSING)));

    // A kept key whose registry row was retired (a rotation) is refused by
    // the registry before the kept copy is asked for.
    ASSERT_TRUE(m_os_store.store(account, active->key));
    ASSERT_TRUE(read_through_kept());
    ASSERT_TRUE(db().execute("UPDATE ondova_continuity_crypto_keys SET status = 'retired' WHERE key_id = ?1",
                             active->key_id));
    EXPECT_EQ(read_through_kept(), fail(std::string(KEY_MISSING)));
}

}  // namespace kept_keys_test
}  // namespace talix::ondova::crypto
