// A key store that runs a step of "another connection" the first time a
// key is read: in the store's passes that is after they read their rows and
// before they write, the window a concurrent opening can fall into.
#pragma once

#include <functional>
#include <utility>

#include "ondova/crypto/key_store.h"

namespace talix::ruvek::store {

class MeanwhileKeyStore final : public ondova::crypto::ContinuityKeyStore {
public:
    MeanwhileKeyStore(ondova::crypto::ContinuityKeyStore& inner, std::function<void()> meanwhile)
        : m_inner(inner), m_meanwhile(std::move(meanwhile)) {}
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        if (m_meanwhile) std::exchange(m_meanwhile, nullptr)();
        return m_inner.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override { return m_inner.store(account, key); }
    Result<void> remove(std::string_view account) override { return m_inner.remove(account); }

private:
    ondova::crypto::ContinuityKeyStore& m_inner;
    std::function<void()> m_meanwhile;
};

}  // namespace talix::ruvek::store
