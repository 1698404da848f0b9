// The two places a credential can live, each behind a small interface so that
// tests can wrap or replace one of them: SecretStore (the Secret Service, the
// store of record) and KernelKeyring (raw calls into the kernel key store,
// the legacy source). The production instances are process-wide and shared;
// every method may be called from any thread and blocks on D-Bus or the
// kernel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "keyring/credential_store_error.h"

namespace talix::keyring {

// One credential per (service, user): the item whose lookup attributes
// "service" and "username" equal the pair. Each operation reports a missing
// credential as the no-entry kind and several matching items as the
// ambiguous kind (nothing is read, written or deleted then).
//
// Only the two unlock calls ever wait for a person (the desktop's unlock
// prompt); read, write and remove answer at once, with the no-storage-access
// kind for a locked item or collection. Callers that hold a lock of their
// own unlock first, outside it, so nobody queues behind a lock whose holder
// waits for a person.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Makes sure the store is reachable (a connection and a session exist),
    // waiting at most `limit` for it to answer.
    [[nodiscard]] virtual CredentialResult<void> connect(std::chrono::milliseconds limit) = 0;
    [[nodiscard]] virtual CredentialResult<SecretBuffer> read(std::string_view service, std::string_view user) = 0;
    // Replaces the secret of the one matching item, or creates the item in
    // the default collection when there is none; never adds a second item.
    [[nodiscard]] virtual CredentialResult<void> write(std::string_view service, std::string_view user,
                                                       std::span<const std::uint8_t> secret) = 0;
    [[nodiscard]] virtual CredentialResult<void> remove(std::string_view service, std::string_view user) = 0;
    // write(), then the secret as the store now holds it, for the caller to
    // compare and clear. A store that can read the item it has just written
    // without looking it up again does so.
    [[nodiscard]] virtual CredentialResult<SecretBuffer> write_and_read_back(std::string_view service,
                                                                             std::string_view user,
                                                                             std::span<const std::uint8_t> secret) {
        if (auto written = write(service, user, secret); !written) return std::unexpected(std::move(written).error());
        return read(service, user);
    }
    // Makes sure new credentials can be stored: the store's default place
    // exists and is unlocked (the Secret Service may ask the user to unlock
    // it). Stores with nothing to unlock succeed.
    [[nodiscard]] virtual CredentialResult<void> unlock_default_collection() { return {}; }
    // Makes sure the credential's item, when there is exactly one, is
    // unlocked (the Secret Service may ask the user); true when there is
    // one. No item, or several, is false: the operation that follows says
    // which. Stores with nothing to unlock succeed.
    [[nodiscard]] virtual CredentialResult<bool> unlock_item(std::string_view service, std::string_view user) {
        (void)service;
        (void)user;
        return true;
    }
};

// How long the Secret Service store waits for the service to answer while it
// connects, on connect() and before any other operation that must reconnect.
// A keyring daemon that hangs would otherwise hold a caller for minutes
// (every D-Bus call of the connection has its own 25-second default).
inline constexpr std::chrono::milliseconds SECRET_SERVICE_CONNECT_LIMIT{10'000};

// How long a caller that needs a locked item or collection waits for the
// one unlock prompt to be answered. The prompt itself stays open after
// that, for the next caller to join.
inline constexpr std::chrono::milliseconds SECRET_SERVICE_UNLOCK_WAIT{60'000};

// The Secret Service on the D-Bus session bus (libsecret). Reconnects when
// the service's owner on the bus changes (the keyring daemon restarted).
// A connection that does not come up within its limit fails with the
// platform failure "the Secret Service did not answer within <n> ms".
//
// One unlock prompt at a time: a caller that needs a locked item or
// collection while the prompt is open joins it rather than opening another,
// and waits at most SECRET_SERVICE_UNLOCK_WAIT, then fails with the
// no-storage-access kind ("... its unlock prompt has not been answered ...").
// The prompt runs on a thread of its own ("talix-secret-service-unlock")
// and holds no lock; meanwhile every other call goes on. A dismissed prompt
// fails its callers with the no-storage-access kind at once.
//
// Lock order: the store's mutex is taken inside the migration lock
// (credential_store.h) and takes nothing itself; the unlock's own mutex is a
// leaf, and neither is held while the prompt waits.
std::shared_ptr<SecretStore> secret_service_store();
// A separate store like it whose callers wait at most `unlock_wait` for the
// prompt; for tests.
std::shared_ptr<SecretStore> secret_service_store_waiting(std::chrono::milliseconds unlock_wait);

// Kernel key store calls as the kernel answers them: a value or an errno.
// Keys are "user" keys searched for from the session keyring.
class KernelKeyring {
public:
    virtual ~KernelKeyring() = default;

    [[nodiscard]] virtual std::expected<std::int32_t, int> search(const std::string& description) = 0;
    [[nodiscard]] virtual std::expected<SecretBuffer, int> read(std::int32_t key) = 0;
    [[nodiscard]] virtual std::expected<void, int> invalidate(std::int32_t key) = 0;
};

// libkeyutils against the calling thread's session keyring.
std::shared_ptr<KernelKeyring> system_kernel_keyring();

// Longest key description the kernel accepts.
inline constexpr std::size_t KERNEL_KEY_DESCRIPTION_LIMIT = 4095;

// The legacy location of one credential: the "user" key whose description is
// "keyring:<user>@<service>". Turns errnos into credential errors; a kernel
// key store that is missing or forbidden (ENOSYS, EPERM, as under seccomp
// sandboxes) holds nothing, so it reads as no entry.
class LegacyKey {
public:
    // Fails with the too-long kind when the description exceeds the kernel's limit.
    [[nodiscard]] static CredentialResult<LegacyKey> create(std::shared_ptr<KernelKeyring> keyring,
                                                            std::string_view service, std::string_view user);

    [[nodiscard]] CredentialResult<SecretBuffer> read() const;
    [[nodiscard]] CredentialResult<void> remove() const;
    const std::string& description() const noexcept { return m_description; }

private:
    LegacyKey(std::shared_ptr<KernelKeyring> keyring, std::string description)
        : m_keyring(std::move(keyring)), m_description(std::move(description)) {}

    std::shared_ptr<KernelKeyring> m_keyring;
    std::string m_description;
};

// The credential error for an errno of the kernel key store.
CredentialStoreError kernel_key_error(int error);

}  // namespace talix::keyring
