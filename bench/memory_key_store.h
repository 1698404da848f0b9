// The continuity key store the benchmarks compare the real keyring against:
// keys held in memory, behind a mutex. Benchmarks that use it say so.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "ondova/crypto/key_store.h"

namespace talix::bench {

class MemoryKeyStore final : public ondova::crypto::ContinuityKeyStore {
public:
    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        std::lock_guard lock(m_mutex);
        const auto it = m_keys.find(std::string(account));
        if (it == m_keys.end()) return std::optional<SecretBuffer>{};
        return std::optional<SecretBuffer>{it->second.clone()};
    }
    Result<void> store(std::string_view account, const SecretBuffer& key) override {
        std::lock_guard lock(m_mutex);
        m_keys.insert_or_assign(std::string(account), key.clone());
        return {};
    }
    Result<void> remove(std::string_view account) override {
        std::lock_guard lock(m_mutex);
        m_keys.erase(std::string(account));
        return {};
    }

private:
    std::mutex m_mutex;
    std::map<std::string, SecretBuffer> m_keys;
};

}  // namespace talix::bench
