// A continuity key store that counts the data key reads and writes reaching
// the store behind it (the keyring), so a test can see how often an operation
// really read or wrote a key. Any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "ondova/crypto/key_store.h"

namespace talix::ondova::key_counting {

class CountingKeys final : public crypto::ContinuityKeyStore {
public:
    explicit CountingKeys(crypto::ContinuityKeyStore& inner) : m_inner(inner) {}
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++loads;
        return m_inner.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override {
        ++stores;
        return m_inner.store(account, key);
    }
    Result<void> remove(std::string_view account) override { return m_inner.remove(account); }
    std::atomic<int> loads{0};
    std::atomic<int> stores{0};

private:
    crypto::ContinuityKeyStore& m_inner;
};

}  // namespace talix::ondova::key_counting
