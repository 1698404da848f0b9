// What the benchmarks that reach the OS keyring set up before they measure:
// a private gnome-keyring on a private D-Bus session, started once per
// program as the tests start it, and the continuity key store over it; a
// key store that counts the reads reaching the one behind it; and how a
// benchmark gives up on its set-up (one line on standard error, then exit
// status 1). Header only; the benchmark's main thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/os_key_store.h"
#include "support/keyring_session.h"

namespace talix::bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

inline void must(Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
}

// Starts the private keyring on first use; it lasts until the program ends.
inline void start_private_keyring() {
    static std::unique_ptr<test::KeyringSession> session = must(test::KeyringSession::start(), "keyring");
}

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
