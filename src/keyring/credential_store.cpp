#include "keyring/credential_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::keyring {
namespace {

// The poisoned-lock sentence is never shown: callers get the store failure.
constexpr std::string_view POISONED = "credential store lock is poisoned";

struct Initialization {
    PoisonableMutex lock;
    bool done = false;
};

// The store's process-wide state is never destroyed: detached workers (the
// session-cleanup retry pass among them) may still use the keyring while the
// process exits.
Initialization& initialization() {
    static auto* state = new Initialization;
    return *state;
}

CredentialResult<void> validate_name(std::string_view name, std::string_view value) {
    if (value.empty()) return fail(CredentialStoreError::invalid(name, "cannot be empty"));
    // A NUL would cut the C string and address another credential.
    if (value.find('\0') != std::string_view::npos) {
        return fail(CredentialStoreError::invalid(name, "cannot contain a NUL character"));
    }
    // D-Bus carries only UTF-8 strings.
    if (!unicode::is_valid_utf8(value)) return fail(CredentialStoreError::invalid(name, "is not valid UTF-8"));
    return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

CredentialResult<SecretString> to_text(SecretBuffer bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.reveal().data()), bytes.size());
    if (!unicode::is_valid_utf8(text)) return fail(CredentialStoreError::bad_encoding());
    return SecretString(text);
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

CredentialResult<void> initialize() { return initialize(SECRET_SERVICE_CONNECT_LIMIT); }

CredentialResult<void> initialize(std::chrono::milliseconds limit) {
    Initialization& state = initialization();
    auto guard = state.lock.lock(POISONED);
    if (!guard) return fail(CredentialStoreError::store_failure());
    if (state.done) return {};
    auto connected = secret_service_store()->connect(limit);
    if (!connected) return fail(std::move(connected).error());
    state.done = true;
    return {};
}

CredentialResult<void> unlock_default_collection() {
    auto initialized = initialize();
    if (!initialized) return fail(std::move(initialized).error());
    return secret_service_store()->unlock_default_collection();
}

CredentialResult<bool> presence_read_only(std::string_view service, std::string_view user) {
    auto initialized = initialize();
    if (!initialized) return fail(std::move(initialized).error());
    return presence_read_only(service, user, *secret_service_store(), system_kernel_keyring());
}

CredentialResult<bool> presence_read_only(std::string_view service, std::string_view user, SecretStore& primary,
                                          const std::shared_ptr<KernelKeyring>& legacy) {
    if (auto valid = validate_name("service", service); !valid) return fail(std::move(valid).error());
    if (auto valid = validate_name("user", user); !valid) return fail(std::move(valid).error());
    // The probed bytes are wiped when the buffers go out of scope.
    if (auto unlocked = primary.unlock_item(service, user); !unlocked) return fail(std::move(unlocked).error());
    auto found = primary.read(service, user);
    if (found) return true;
    if (!found.error().is_no_entry()) return fail(std::move(found).error());

    auto key = LegacyKey::create(legacy, service, user);
    if (!key) return fail(std::move(key).error());
    auto legacy_found = key->read();
    if (legacy_found) return true;
    if (legacy_found.error().is_no_entry()) return false;
    return fail(std::move(legacy_found).error());
}

namespace linux {

PoisonableMutex& migration_lock() {
    static auto* lock = new PoisonableMutex;
    return *lock;
}

CredentialResult<Entry> Entry::create(std::string_view service, std::string_view user) {
    auto initialized = initialize();
    if (!initialized) return fail(std::move(initialized).error());
    return create_with(service, user, secret_service_store(), system_kernel_keyring());
}

CredentialResult<Entry> Entry::create_with(std::string_view service, std::string_view user,
                                           std::shared_ptr<SecretStore> primary,
                                           std::shared_ptr<KernelKeyring> legacy) {
    if (auto valid = validate_name("service", service); !valid) return fail(std::move(valid).error());
    if (auto valid = validate_name("user", user); !valid) return fail(std::move(valid).error());
    auto key = LegacyKey::create(std::move(legacy), service, user);
    if (!key) return fail(std::move(key).error());
    return Entry(std::string(service), std::string(user), std::move(primary), std::move(*key));
}

CredentialResult<SecretString> Entry::get_password() {
    // The Secret Service's copy, under the migration lock. The kernel copy
    // is never used once the Secret Service has one. Its removal is retried
    // on every read; failing it does not make a successful read fail (the
    // credential itself is fine).
    const auto read_primary = [this]() -> CredentialResult<SecretString> {
        auto primary = m_primary->read(m_service, m_user);
        if (!primary) return fail(std::move(primary).error());
        (void)m_legacy.remove();
        return to_text(std::move(*primary));
    };
    // An unlocked item in the Secret Service is read at once: one search and
    // one transfer. A locked or missing one takes the way below.
    {
        auto guard = migration_lock().lock(POISONED);
        if (!guard) return fail(CredentialStoreError::store_failure());
        auto primary = read_primary();
        if (primary || (!primary.error().is_no_entry() &&
                        primary.error().kind() != CredentialErrorKind::NoStorageAccess))
            return primary;
    }
    // Unlocking may wait for a person: never under the migration lock, so
    // reads of other credentials go on meanwhile. A credential only the
    // kernel holds moves to the default collection, which is made ready
    // first as for a write.
    auto existing = m_primary->unlock_item(m_service, m_user);
    if (!existing) return fail(std::move(existing).error());
    if (!*existing && m_legacy.read()) {
        if (auto ready = m_primary->unlock_default_collection(); !ready) return fail(std::move(ready).error());
    }
    auto guard = migration_lock().lock(POISONED);
    if (!guard) return fail(CredentialStoreError::store_failure());

    auto primary = read_primary();
    if (primary || !primary.error().is_no_entry()) return primary;

    auto legacy = m_legacy.read();
    if (!legacy) return fail(std::move(legacy).error());
    auto persisted = persist_verified(legacy->reveal());
    legacy->clear();
    if (!persisted) return fail(std::move(persisted).error());

    auto moved = m_primary->read(m_service, m_user);
    if (!moved) return fail(std::move(moved).error());
    return to_text(std::move(*moved));
}

CredentialResult<void> Entry::set_password(std::string_view password) {
    // As for reads: the item, or the default collection a new item goes to,
    // is unlocked before the migration lock is taken.
    auto existing = m_primary->unlock_item(m_service, m_user);
    if (!existing) return fail(std::move(existing).error());
    if (!*existing) {
        if (auto ready = m_primary->unlock_default_collection(); !ready) return fail(std::move(ready).error());
    }
    auto guard = migration_lock().lock(POISONED);
    if (!guard) return fail(CredentialStoreError::store_failure());
    return persist_verified(bytes_of(password));
}

CredentialResult<void> Entry::persist_verified(std::span<const std::uint8_t> secret) {
    // Keep what the Secret Service holds now, so a write that does not read
    // back can be undone instead of costing the caller their credential.
    std::optional<SecretBuffer> previous;
    if (auto current = m_primary->read(m_service, m_user); current) {
        previous = std::move(*current);
    } else if (!current.error().is_no_entry()) {
        return fail(std::move(current).error());
    }
    return write_verified(secret, std::move(previous));
}

CredentialResult<void> Entry::replace_password(std::string_view current, std::string_view password) {
    {
        auto guard = migration_lock().lock(POISONED);
        if (!guard) return fail(CredentialStoreError::store_failure());
        auto replaced = write_verified(bytes_of(password), SecretBuffer(bytes_of(current)));
        // A keyring locked since the caller's read is unlocked (and the
        // secret written) the way every write does it.
        if (replaced || replaced.error().kind() != CredentialErrorKind::NoStorageAccess) return replaced;
    }
    return set_password(password);
}

CredentialResult<void> Entry::write_verified(std::span<const std::uint8_t> secret,
                                             std::optional<SecretBuffer> previous) {
    auto read_back = m_primary->write_and_read_back(m_service, m_user, secret);
    if (!read_back) return fail(std::move(read_back).error());
    const bool verified = same_bytes(read_back->reveal(), secret);
    read_back->clear();

    if (!verified) {
        // The kernel copy, if any, stays where it is.
        if (previous) {
            auto restored = m_primary->write(m_service, m_user, previous->reveal());
            if (!restored) return fail(std::move(restored).error());
        } else {
            auto removed = m_primary->remove(m_service, m_user);
            if (!removed) return fail(std::move(removed).error());
        }
        return fail(CredentialStoreError::store_failure());
    }

    // The Secret Service holds the new secret: the write has succeeded. A
    // kernel copy that cannot be removed now is removed by a later read,
    // write or delete of this credential.
    (void)m_legacy.remove();
    return {};
}

CredentialResult<void> Entry::delete_credential() {
    if (auto unlocked = m_primary->unlock_item(m_service, m_user); !unlocked) return fail(std::move(unlocked).error());
    auto guard = migration_lock().lock(POISONED);
    if (!guard) return fail(CredentialStoreError::store_failure());

    auto legacy = m_legacy.remove();
    if (!legacy && !legacy.error().is_no_entry()) return fail(std::move(legacy).error());
    auto primary = m_primary->remove(m_service, m_user);
    if (primary) return {};
    if (primary.error().is_no_entry() && legacy) return {};
    return fail(std::move(primary).error());
}

}  // namespace linux

Result<void> delete_keyring_entry(linux::Entry& entry, std::string_view label) {
    auto deleted = entry.delete_credential();
    if (deleted || deleted.error().is_no_entry()) return {};
    return talix::fail(fmt::format("{}: {}", label, deleted.error().text()));
}

CredentialResult<SecretString> OsCredentialStore::get_password(std::string_view service, std::string_view user) {
    auto entry = linux::Entry::create(service, user);
    if (!entry) return fail(std::move(entry).error());
    return entry->get_password();
}

CredentialResult<void> OsCredentialStore::set_password(std::string_view service, std::string_view user,
                                                       std::string_view password) {
    auto entry = linux::Entry::create(service, user);
    if (!entry) return fail(std::move(entry).error());
    return entry->set_password(password);
}

CredentialResult<void> OsCredentialStore::delete_credential(std::string_view service, std::string_view user) {
    auto entry = linux::Entry::create(service, user);
    if (!entry) return fail(std::move(entry).error());
    return entry->delete_credential();
}

CredentialResult<bool> OsCredentialStore::presence_read_only(std::string_view service, std::string_view user) {
    return keyring::presence_read_only(service, user);
}

CredentialStore& os_credential_store() {
    static auto* store = new OsCredentialStore;
    return *store;
}

Result<void> delete_keyring_entry(CredentialStore& store, std::string_view service, std::string_view user,
                                  std::string_view label) {
    auto deleted = store.delete_credential(service, user);
    if (deleted || deleted.error().is_no_entry()) return {};
    return talix::fail(fmt::format("{}: {}", label, deleted.error().text()));
}

}  // namespace talix::keyring
