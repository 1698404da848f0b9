// The only way to the OS keyring: every secret of the system is one credential
// addressed by (service, user). The Secret Service is the store of record; the
// kernel key store is a legacy source whose credentials move over on first
// read. Entry values belong to the caller and are made per operation; the
// process-wide state is the initialisation flag and the migration lock. Any
// thread may call; every call blocks on D-Bus and kernel calls.
//
// Lock order: the migration lock, then the Secret Service store's mutex
// (stores.h), which takes nothing. Callers may hold their own locks (the
// account authority transition, staging-slot locks) when they call in. No
// lock of this module is held while the desktop's unlock prompt waits for
// the user: an Entry unlocks its item first, and a caller whose item is
// locked waits for the one prompt at most SECRET_SERVICE_UNLOCK_WAIT.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "keyring/credential_store_error.h"
#include "keyring/stores.h"

// GNU dialects predefine `linux` as 1; the namespace below needs the name.
#ifdef linux
#undef linux
#endif

namespace talix::keyring {

// Makes the Secret Service the process's store: connects once and remembers
// that it did. A failure leaves nothing remembered, so the next call retries.
// Waits at most SECRET_SERVICE_CONNECT_LIMIT (or `limit`) for the service.
[[nodiscard]] CredentialResult<void> initialize();
[[nodiscard]] CredentialResult<void> initialize(std::chrono::milliseconds limit);

// initialize(), then the Secret Service's default collection made ready for
// new credentials: present and unlocked (unlocking may prompt the user). A
// locked keyring fails with the no-storage-access kind.
[[nodiscard]] CredentialResult<void> unlock_default_collection();

// Whether the credential exists in either store. Reads only: never migrates,
// writes or deletes, and takes no lock besides the one inside initialize().
// A locked item is unlocked first (the user may be asked).
[[nodiscard]] CredentialResult<bool> presence_read_only(std::string_view service, std::string_view user);
// The same over given stores (no initialize()); for tests that replace one.
[[nodiscard]] CredentialResult<bool> presence_read_only(std::string_view service, std::string_view user,
                                                        SecretStore& primary,
                                                        const std::shared_ptr<KernelKeyring>& legacy);

namespace linux {

// Serialises every read, write and delete through an Entry, whatever the
// credential, so a migration never interleaves with another write or delete.
// A holder that ends by an exception breaks it for good: later operations
// fail with the store failure.
PoisonableMutex& migration_lock();

// One credential with its two locations.
class Entry {
public:
    // Runs initialize(), then builds the Secret Service and kernel key store
    // handles. Service and user must be non-empty UTF-8 without NUL bytes.
    [[nodiscard]] static CredentialResult<Entry> create(std::string_view service, std::string_view user);
    // The same over given stores, without initialize().
    [[nodiscard]] static CredentialResult<Entry> create_with(std::string_view service, std::string_view user,
                                                             std::shared_ptr<SecretStore> primary,
                                                             std::shared_ptr<KernelKeyring> legacy);

    // The secret as text. A credential found only in the kernel key store is
    // first written to the Secret Service (verified) and removed from the
    // kernel; a kernel copy beside a Secret Service item is removed and never
    // used. A kernel copy that cannot be removed does not fail the read; the
    // next operation tries again. No entry: the credential is in neither
    // store. Bytes that are not UTF-8 give the bad-encoding kind (after the
    // move, if any).
    [[nodiscard]] CredentialResult<SecretString> get_password();

    // Verified write: on success the Secret Service holds exactly these bytes.
    // The kernel copy is then removed; should that fail, the write still
    // succeeds and a later operation removes it. When the read-back differs,
    // the credential is put back as it was (the previous secret restored, or
    // no item when there was none; a kernel copy stays) and the store failure
    // is returned.
    [[nodiscard]] CredentialResult<void> set_password(std::string_view password);

    // The verified write of set_password over a secret the caller has just
    // read as `current`: the item is written at once, without looking for it
    // again to unlock it or reading what it holds, and a read-back that
    // differs puts `current` back. An item locked since the read is
    // unlocked and written as set_password does.
    [[nodiscard]] CredentialResult<void> replace_password(std::string_view current, std::string_view password);

    // Removes the credential from both stores; the kernel copy goes first and
    // a failure there leaves the Secret Service untouched. No entry: it was
    // in neither store.
    [[nodiscard]] CredentialResult<void> delete_credential();

    const std::string& service() const noexcept { return m_service; }
    const std::string& user() const noexcept { return m_user; }

private:
    Entry(std::string service, std::string user, std::shared_ptr<SecretStore> primary, LegacyKey legacy)
        : m_service(std::move(service)),
          m_user(std::move(user)),
          m_primary(std::move(primary)),
          m_legacy(std::move(legacy)) {}

    // Write, read back, compare, then drop the kernel copy. Caller holds the
    // migration lock.
    [[nodiscard]] CredentialResult<void> persist_verified(std::span<const std::uint8_t> secret);
    // The write, read-back and compare of persist_verified; a read-back that
    // differs restores `previous`, or removes the item when there was none.
    // Caller holds the migration lock.
    [[nodiscard]] CredentialResult<void> write_verified(std::span<const std::uint8_t> secret,
                                                        std::optional<SecretBuffer> previous);

    std::string m_service;
    std::string m_user;
    std::shared_ptr<SecretStore> m_primary;
    LegacyKey m_legacy;
};

}  // namespace linux

// Deletes in the text-error style of the callers: success and no entry both
// succeed; any other error becomes "<label>: <error text>".
[[nodiscard]] Result<void> delete_keyring_entry(linux::Entry& entry, std::string_view label);

// The keyring as other subsystems depend on it, so their tests can substitute
// it where no keyring can run. Implementations are callable from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    [[nodiscard]] virtual CredentialResult<SecretString> get_password(std::string_view service,
                                                                      std::string_view user) = 0;
    [[nodiscard]] virtual CredentialResult<void> set_password(std::string_view service, std::string_view user,
                                                              std::string_view password) = 0;
    [[nodiscard]] virtual CredentialResult<void> delete_credential(std::string_view service,
                                                                   std::string_view user) = 0;
    [[nodiscard]] virtual CredentialResult<bool> presence_read_only(std::string_view service,
                                                                    std::string_view user) = 0;
};

// The production CredentialStore: a fresh linux::Entry per operation.
class OsCredentialStore final : public CredentialStore {
public:
    CredentialResult<SecretString> get_password(std::string_view service, std::string_view user) override;
    CredentialResult<void> set_password(std::string_view service, std::string_view user,
                                        std::string_view password) override;
    CredentialResult<void> delete_credential(std::string_view service, std::string_view user) override;
    CredentialResult<bool> presence_read_only(std::string_view service, std::string_view user) override;
};

// The process-wide OsCredentialStore.
CredentialStore& os_credential_store();

// delete_keyring_entry through the interface.
[[nodiscard]] Result<void> delete_keyring_entry(CredentialStore& store, std::string_view service,
                                                std::string_view user, std::string_view label);

}  // namespace talix::keyring
