// The continuity data keys: the registry table ondova_continuity_crypto_keys
// (which key is active, which keyring account holds each key) and the creation
// of the first active key. Key bytes never touch the database; they live in
// the key store, and in memory only for the operation that needs them (an
// OperationKeyCache holds each key read for one operation, see
// ondova/crypto/operation_keys.h).
// Every function runs on the caller's thread over the caller's connection,
// inside whatever transaction the caller holds.
//
// Lock order: ensure_active_key takes a process-wide key-creation lock (the
// locks are striped by database file) only while it creates a key; it is taken
// after any lock of the caller and before the credential store's own lock, and
// held across the keyring write and the registry insert.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

struct ActiveDataKey {
    std::string key_id;
    SecretBuffer key;  // 32 bytes
};

// True when sqlite_master lists a table (not a view or index) of exactly this
// name. A statement failure gives STORAGE_UNAVAILABLE.
[[nodiscard]] Result<bool> table_exists(storage::Connection& db, std::string_view table);

// The id of the active key, or none.
[[nodiscard]] Result<std::optional<std::string>> active_key_id(storage::Connection& db);

// The key of a registered, non-retired key id. KEY_MISSING when the id has no
// such row or the keyring has no entry for its account; key store errors pass
// through unchanged.
[[nodiscard]] Result<SecretBuffer> load_key(storage::Connection& db, ContinuityKeyStore& store,
                                            std::string_view key_id);

// The active key id and key, creating and registering a fresh random key
// when there is no active key. Creation writes the keyring entry before the
// registry row; a failed insert removes that entry again (best effort) and
// gives STORAGE_UNAVAILABLE. Concurrent first calls in this process for one
// database file create one key: the later callers wait for the first and then
// load its key. Where they cannot see that key yet (the first caller's
// transaction is still open, or another process made it), the registry's
// unique index on the active status stops a second key: that insert fails,
// its entry is removed, and the caller gets STORAGE_UNAVAILABLE.
[[nodiscard]] Result<ActiveDataKey> ensure_active_key(storage::Connection& db, ContinuityKeyStore& store);

// Called after ensure_active_key registered a new key, with the connection
// that registered it, so that whoever caches facts about the protected
// storage of that database (the storage verification) can drop them. Set once
// at start-up, before any key is created; null (the default) calls nothing.
using KeyRegisteredObserver = void (*)(storage::Connection& db);
void set_key_registered_observer(KeyRegisteredObserver observer) noexcept;

}  // namespace talix::ondova::crypto
