// OperationKeyCache: the key store of one operation that needs continuity
// data keys (one migration run, one verification pass, one command). It reads
// each key from the store behind it (the OS keyring in production) at most
// once, holds it in a zeroising buffer while the operation lasts, and wipes
// it when the operation ends and the object goes. Between operations the
// keyring stays the only place where a key lives. Writes and removals go
// straight through; a written key is not remembered, so the first read after
// a write still comes from the keyring (the at-rest preflight relies on that
// to prove the entry reads back). Create it on the stack of the operation;
// its methods may be called from any thread. Lock order: its own mutex is
// held across the call into the store behind it, so it comes after the key
// creation lock of ensure_active_key and before the credential store's lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "ondova/crypto/key_store.h"

namespace talix::ondova::crypto {

class OperationKeyCache final : public ContinuityKeyStore {
public:
    // `backing` must outlive this object.
    explicit OperationKeyCache(ContinuityKeyStore& backing) : m_backing(backing) {}
    OperationKeyCache(const OperationKeyCache&) = delete;
    OperationKeyCache& operator=(const OperationKeyCache&) = delete;

    // The held key, or the backing store's answer (a key found is held; a
    // missing entry or an error is not, so the next load asks again).
    [[nodiscard]] Result<std::optional<SecretBuffer>> load(std::string_view keyring_account) override;
    [[nodiscard]] Result<void> store(std::string_view keyring_account, const SecretBuffer& key) override;
    // Drops the held key, whatever the backing store answers.
    [[nodiscard]] Result<void> remove(std::string_view keyring_account) override;

private:
    ContinuityKeyStore& m_backing;
    std::mutex m_mutex;
    std::map<std::string, SecretBuffer, std::less<>> m_keys;  // SecretBuffer wipes itself
};

}  // namespace talix::ondova::crypto
