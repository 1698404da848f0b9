// The read-only verification of the protected continuity storage (every
// sealed column opens under its record binding, no plaintext is left), over
// every row or over the rows the change log names (verification_mark.h), and
// the process-wide cache of successful verifications, keyed by database file,
// active account (or none, signed out), mode, the at-rest schema checksums
// and a fingerprint of the storage's state, so that an unchanged, verified
// database is not verified again and any change to its sealed data, key
// registry or migration ledger is. With the change log in place the
// fingerprint covers the log's extent, the durable mark, the key registry,
// the at-rest state, the migration ledger and the schema version; without it,
// every row the pass reads. The pass runs on the caller's thread
// over the caller's connection and never writes; it reads each data key from
// the key store at most once. The cache is guarded by one mutex (a leaf lock:
// nothing else is taken while it is held), so any thread may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "ondova/crypto/db_location.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

struct ContinuityCryptoVerification {
    std::string active_key_id;
    std::uint64_t protected_field_count = 0;
    std::uint64_t plaintext_field_count = 0;
    std::string checked_at;  // UTC RFC 3339, whole seconds, "Z"

    friend bool operator==(const ContinuityCryptoVerification&, const ContinuityCryptoVerification&) = default;
};

// {"activeKeyId", "checkedAt", "plaintextFieldCount", "protectedFieldCount"}.
nlohmann::json verification_to_json(const ContinuityCryptoVerification& record);

enum class ContinuityVerificationMode { Unbound, AccountBound };

struct ContinuityVerificationKey {
    ContinuityDbLocation location;
    // The active account's reference; none while nobody is signed in.
    std::optional<std::string> account_ref;
    ContinuityVerificationMode mode = ContinuityVerificationMode::Unbound;
    std::string schema_checksums;  // checksum of version 7, ":", checksum of version 9 ("" when unknown)
    // SHA-256 (hex) over the storage's state (see the top of this file):
    // equal only while nothing the pass reads changed.
    std::string storage_fingerprint;

    friend bool operator==(const ContinuityVerificationKey&, const ContinuityVerificationKey&) = default;
};

// The full pass. Once version 9 (account binding) is recorded, the
// account-bound verification is the result instead.
[[nodiscard]] Result<ContinuityCryptoVerification> verify_continuity_crypto_storage(storage::Connection& db,
                                                                                    ContinuityKeyStore& store);

// The same checks over the rows the change log names up to entry
// `changed_through` (the key registry is read and the active key loaded all
// the same); the rows not named must have verified before.
[[nodiscard]] Result<ContinuityCryptoVerification> verify_changed_continuity_crypto_storage(
    storage::Connection& db, ContinuityKeyStore& store, std::int64_t changed_through);

// How many stored values the passes of this process have looked at (each
// sealed column of each row read, plaintext or not): lets tests and
// benchmarks see how much a check verified without timing it.
std::uint64_t continuity_values_checked();
void note_continuity_value_checked();

// How far the pass under way in this process has got: the stored values it
// has looked at of the ones it is going to look at (checked never passes
// total). Not running while no pass is under way. Any thread.
struct ContinuityCheckProgress {
    bool running = false;
    std::uint64_t checked = 0;
    std::uint64_t total = 0;
};
ContinuityCheckProgress continuity_check_progress();

// The per-table checks: each adds to the record's counts and returns the
// first error it meets.
[[nodiscard]] Result<void> verify_ledger_storage(storage::Connection& db, ContinuityKeyStore& store,
                                                 ContinuityCryptoVerification& record);
[[nodiscard]] Result<void> verify_entity_storage(storage::Connection& db, ContinuityKeyStore& store,
                                                 ContinuityCryptoVerification& record);
[[nodiscard]] Result<void> verify_receipt_storage(storage::Connection& db, ContinuityKeyStore& store,
                                                  ContinuityCryptoVerification& record);
[[nodiscard]] Result<void> verify_idempotency_storage(storage::Connection& db, ContinuityKeyStore& store,
                                                      ContinuityCryptoVerification& record);
[[nodiscard]] Result<void> verify_conflict_storage(storage::Connection& db, ContinuityKeyStore& store,
                                                   ContinuityCryptoVerification& record);
[[nodiscard]] Result<void> verify_blob_storage(storage::Connection& db, ContinuityKeyStore& store,
                                               ContinuityCryptoVerification& record);
[[nodiscard]] Result<void> verify_projection_storage(storage::Connection& db, ContinuityKeyStore& store,
                                                     ContinuityCryptoVerification& record);

// None when the database has no file, or the authority or one of the
// fingerprinted tables cannot be read. Reads every row of the fingerprinted
// tables (no keyring, no decryption).
std::optional<ContinuityVerificationKey> continuity_verification_key(storage::Connection& db,
                                                                     ContinuityVerificationMode mode);
std::optional<ContinuityCryptoVerification> cached_continuity_verification(storage::Connection& db,
                                                                           ContinuityVerificationMode mode);
std::optional<ContinuityCryptoVerification> cached_continuity_verification(const ContinuityVerificationKey& key);
void remember_continuity_verification(storage::Connection& db, ContinuityVerificationMode mode,
                                      const ContinuityCryptoVerification& record);
// Remembers under a key built earlier: the one taken in the same read
// snapshot as the pass, so that what is remembered is what was verified.
void remember_continuity_verification(const ContinuityVerificationKey& key,
                                      const ContinuityCryptoVerification& record);
// SHA-256 (hex) of what a durable mark vouches for: the database file (path,
// device and inode), the active account, the mode, the at-rest schema
// checksums, the schema version, the key registry, the at-rest state row and
// the migration ledger. None when any of them cannot be read or the file has
// no identity.
std::optional<std::string> continuity_verification_binding(storage::Connection& db,
                                                           ContinuityVerificationMode mode);
// The same over everything but the schema version and the migration ledger:
// what must not have moved for a mark to be carried over the program's own
// schema steps (verification_mark.h).
std::optional<std::string> continuity_verification_anchor(storage::Connection& db, ContinuityVerificationMode mode);
// Forgets every cached record of the connection's database file, whatever its
// account, mode or checksums.
void invalidate_continuity_verification_cache_for(storage::Connection& db);

}  // namespace talix::ondova::crypto
