// The key store of one operation: each data key comes from the keyring once
// per operation, is held only while the operation lasts, and writes and
// removals reach the keyring at once. Against the real keyring, counted.
#include "ondova/crypto/operation_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/random.h"
#include "envelope_helpers.h"
#include "fixture.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "ondova/crypto/field_cipher.h"

namespace talix::ondova::crypto {
namespace operation_keys_test {

using namespace testing_support;

ContinuityFieldBinding binding_for(int record) {
    ContinuityFieldBinding binding = sample_binding();
    binding.entity_id = "evt-" + std::to_string(record);
    return binding;
}

TEST_F(ContinuityCryptoTest, ACommandReadsItsKeyOnceAndNoLongerThanItRuns) {
    auto active = ensure_active_key(db(), m_store);
    ASSERT_TRUE(active) << active.error();
    m_store.loads = 0;

    constexpr int VALUES = 25;
    std::vector<std::string> sealed;
    {
        // One command: seals and opens every value through one cache.
        OperationKeyCache keys(m_store);
        TalixSensitiveFieldCipher cipher(keys);
        for (int i = 0; i < VALUES; ++i) {
            auto text = cipher.protect_json(db(), binding_for(i), nlohmann::json{{"n", i}});
            ASSERT_TRUE(text) << text.error();
            sealed.push_back(std::move(*text));
        }
        for (int i = 0; i < VALUES; ++i) {
            auto value = cipher.reveal_json(db(), binding_for(i), sealed[i]);
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ(*value, (nlohmann::json{{"n", i}}));
        }
    }
    EXPECT_EQ(m_store.loads, 1);

    // The next command reads the key again: nothing outlived the first.
    {
        OperationKeyCache keys(m_store);
        TalixSensitiveFieldCipher cipher(keys);
        auto value = cipher.reveal_json(db(), binding_for(3), sealed[3]);
        ASSERT_TRUE(value) << value.error();
    }
    EXPECT_EQ(m_store.loads, 2);

    // Between commands the keyring is the only holder: once its entry is
    // gone, a new command cannot open anything.
    const std::string account = std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) +
                                active->key_id.substr(CONTINUITY_KEY_ID_PREFIX.size());
    ASSERT_TRUE(m_os_store.remove(account));
    OperationKeyCache keys(m_store);
    TalixSensitiveFieldCipher cipher(keys);
    EXPECT_EQ(cipher.reveal_json(db(), binding_for(3), sealed[3]), fail(std::string(KEY_MISSING)));
}

TEST_F(ContinuityCryptoTest, OperationCacheHoldsOnlyKeysItReadAndPassesWritesThrough) {
    const std::string account = "continuity-data-0123456789abcdef0123456789abcdef";
    SecretBuffer key(CONTINUITY_KEY_SIZE);
    talix::crypto::fill_random(key.mutable_bytes());
    OperationKeyCache keys(m_store);

    // A missing entry is asked for every time, never remembered as missing.
    for (int i = 0; i < 2; ++i) {
        auto missing = keys.load(account);
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_FALSE(missing->has_value());
    }
    EXPECT_EQ(m_store.loads, 2);

    // A write reaches the keyring at once; the first read after it comes
    // from the keyring (a read-back), later ones from the cache.
    ASSERT_TRUE(keys.store(account, key));
    EXPECT_EQ(m_store.stores, 1);
    EXPECT_TRUE(keyring_secret(account).has_value());
    for (int i = 0; i < 3; ++i) {
        auto loaded = keys.load(account);
        ASSERT_TRUE(loaded && loaded->has_value());
        EXPECT_TRUE(std::ranges::equal((*loaded)->reveal(), key.reveal()));
    }
    EXPECT_EQ(m_store.loads, 3);

    // A removal reaches the keyring and drops the held key.
    ASSERT_TRUE(keys.remove(account));
    EXPECT_FALSE(keyring_secret(account).has_value());
    auto gone = keys.load(account);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(m_store.loads, 4);
}

}  // namespace operation_keys_test
}  // namespace talix::ondova::crypto
