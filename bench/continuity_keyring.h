// The continuity key stores the benchmarks measure with: the OS keyring's
// (on the private keyring of keyring_bench.h) and one that counts the reads
// reaching the store behind it. Header only; the benchmark's main thread.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "keyring_bench.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/os_key_store.h"

namespace talix::bench {

// The OS continuity key store, on the private keyring.
inline ondova::crypto::ContinuityKeyStore& real_keyring() {
    start_private_keyring();
    static ondova::crypto::OsContinuityKeyStore store;
    return store;
}

// Counts the reads that reach the key store behind it.
class CountingKeyStore final : public ondova::crypto::ContinuityKeyStore {
public:
    explicit CountingKeyStore(ondova::crypto::ContinuityKeyStore& inner) : m_inner(inner) {}
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++loads;
        return m_inner.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override { return m_inner.store(account, key); }
    Result<void> remove(std::string_view account) override { return m_inner.remove(account); }
    std::atomic<int> loads{0};

private:
    ondova::crypto::ContinuityKeyStore& m_inner;
};

}  // namespace talix::bench
