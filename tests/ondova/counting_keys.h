// A continuity key store that counts the data key reads reaching the store
// behind it, so a test can see whether an operation read a key at all. One
// thread at a time.
#pragma once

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
        return m_inner.store(account, key);
    }
    Result<void> remove(std::string_view account) override { return m_inner.remove(account); }
    int loads = 0;

private:
    crypto::ContinuityKeyStore& m_inner;
};

}  // namespace talix::ondova::key_counting
