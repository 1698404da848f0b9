// KeptContinuityKeys: the continuity data keys of a service that opens sealed
// rows for every request it serves (the phone's signed sync routes, and the
// Artifacts view's paged read of the artifact store), kept in
// wiping buffers between its requests so that a request does not read the
// keyring over D-Bus again for a key the previous one read. The keys are kept
// for one holder at a time (the signed-in account at one authority revision):
// a request for another holder wipes every kept key first. They are wiped as
// well when this process writes or removes any continuity key entry
// (OsContinuityKeyStore::change_count moves), and by drop_all (sign-out, an
// account switch, a revoked phone trust). A key is looked up only after the
// caller's registry check (load_key refuses a retired key before it asks the
// store). An entry removed by another program is not seen until one of those.
// Any thread; the mutex is held across the read of the store behind it, so it
// comes after the key creation lock and before the credential store's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ondova/crypto/key_store.h"

namespace talix::ondova::crypto {

class KeptContinuityKeys {
public:
    // How many writes and removals of key entries the process has made; a
    // reader whose count moved while it read keeps nothing.
    using ChangeCount = std::uint64_t (*)();

    // `backing` must outlive this object.
    KeptContinuityKeys(ContinuityKeyStore& backing, ChangeCount changes) : m_backing(backing), m_changes(changes) {}
    KeptContinuityKeys(const KeptContinuityKeys&) = delete;
    KeptContinuityKeys& operator=(const KeptContinuityKeys&) = delete;

    // The process's kept keys over the OS keyring.
    static KeptContinuityKeys& shared();

    // The key store one request of `holder` reads through.
    class ForHolder final : public ContinuityKeyStore {
    public:
        ForHolder(KeptContinuityKeys& kept, std::string holder) : m_kept(kept), m_holder(std::move(holder)) {}
        // The kept key, or the store's answer (a key found is kept; a missing
        // entry or an error is not).
        [[nodiscard]] Result<std::optional<SecretBuffer>> load(std::string_view keyring_account) override;
        // Writes and removals go straight through and wipe what was kept.
        [[nodiscard]] Result<void> store(std::string_view keyring_account, const SecretBuffer& key) override;
        [[nodiscard]] Result<void> remove(std::string_view keyring_account) override;

    private:
        KeptContinuityKeys& m_kept;
        std::string m_holder;
    };

    ForHolder for_holder(std::string holder) { return ForHolder(*this, std::move(holder)); }

    // Wipes every kept key.
    void drop_all() noexcept;

    std::size_t kept_count() const;

private:
    Result<std::optional<SecretBuffer>> load(const std::string& holder, std::string_view keyring_account);
    // Under m_mutex: forgets the keys of another holder or of an older count.
    void wipe_unless_current(const std::string& holder, std::uint64_t changes);

    ContinuityKeyStore& m_backing;
    ChangeCount m_changes;
    mutable std::mutex m_mutex;
    std::string m_holder;
    std::uint64_t m_seen_changes = 0;
    std::map<std::string, SecretBuffer, std::less<>> m_keys;  // SecretBuffer wipes itself
};

}  // namespace talix::ondova::crypto
