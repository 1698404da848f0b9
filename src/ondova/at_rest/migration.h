// The at-rest crypto migration of the continuity tables (schema version 7):
// the keyring preflight that finds or creates the active data key, the
// staging transaction (schema, key row, backfill, verification), the rewrite
// of the database file (log truncation and a secure VACUUM), the completion
// transaction that records version 7, the one-row state table that holds the
// progress and the last failure, and the re-check of a completed migration.
// Every run after a stop at any point starts the migration again from the
// preflight; every step is repeatable. Runs on the caller's thread over the
// caller's connection with no transaction open; it owns its transactions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/migrations/runner.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

inline constexpr std::string_view MIGRATION_INCOMPLETE =
    "continuity_crypto.migration_incomplete: continuity encryption requires repair before protected data can be "
    "used";

struct ContinuityCryptoPreflight {
    std::string key_id;
    std::string keyring_account;
    bool created = false;   // this preflight wrote the keyring entry
    bool retained = false;  // an abort must not delete the entry
};

[[nodiscard]] Result<ContinuityCryptoPreflight> preflight_continuity_crypto_migration(storage::Connection& db,
                                                                                       ContinuityKeyStore& store);
// Deletes the keyring entry of a created, not retained key (errors ignored).
void abort_continuity_crypto_preflight(ContinuityCryptoPreflight& preflight, ContinuityKeyStore& store);

// One of schema_staged, backfilled, verified, sanitized, complete; every
// phase after schema_staged runs the verification and stores its document.
[[nodiscard]] Result<void> record_continuity_crypto_migration_phase(storage::Connection& db,
                                                                    ContinuityKeyStore& store,
                                                                    std::string_view phase);
// Writes repair_required with the code of `text` (a code or a whole error
// sentence; anything that is not a valid code is stored as the storage code).
// Callers ignore its result: it never replaces the error being reported.
[[nodiscard]] Result<void> record_continuity_crypto_migration_failure(storage::Connection& db,
                                                                      std::string_view text);

[[nodiscard]] Result<void> checkpoint_and_truncate_continuity_wal(storage::Connection& db);
[[nodiscard]] Result<void> secure_rewrite_continuity_database(storage::Connection& db);

nlohmann::json recovery_metadata();
// Describes the registered keys without key bytes or keyring accounts (only
// the SHA-256 fingerprint of each account).
[[nodiscard]] Result<nlohmann::json> export_metadata(storage::Connection& db);

// Version 7 is recorded: the state must be complete (or repair_required with
// data that verifies, which it then completes) and the storage must verify.
[[nodiscard]] Result<void> verify_completed_continuity_crypto_migration(storage::Connection& db,
                                                                        ContinuityKeyStore& store);

// The mark over what this process changed since the storage was last
// checked, recorded before the process ends so that the next start finds
// the storage verified and writes no mark of its own. Only when the storage
// is complete and the check is short: the change log holds at most
// `max_changes` rows (at least one) while the stored mark is bound to the
// storage as it is now, or, when it no longer is (the session signed in),
// the verified tables hold at most that many rows in all. More is left to
// the next start, which shows its progress; a failure records nothing, since
// the next start checks again. True when a mark was written.
bool record_continuity_mark_before_exit(storage::Connection& db, ContinuityKeyStore& store,
                                        std::int64_t max_changes);

// The whole migration, ending with the ledger row of version 7 under
// `checksum` in the completion transaction. Its steps are the failpoints
// (base/failpoint.h) "at_rest.preflight", "at_rest.schema_staged",
// "at_rest.backfilled", "at_rest.verified", "at_rest.staging_committed",
// "at_rest.checkpointed", "at_rest.rewritten", "at_rest.sanitized",
// "at_rest.completion_recorded" and "at_rest.completed".
[[nodiscard]] Result<void> run_continuity_crypto_migration(storage::Connection& db, ContinuityKeyStore& store,
                                                           const migrations::Migration& entry,
                                                           std::string_view checksum);

}  // namespace talix::ondova::crypto

namespace talix::ondova::migrations {

// The version 7 and 9 steps handed to `apply`: the migration above over a key store
// the caller owns and keeps alive (OsContinuityKeyStore in production). Also
// makes the creation of a data key elsewhere drop the verification cache of
// that database.
class ContinuityAtRestCryptoMigration final : public AtRestCryptoMigration {
public:
    explicit ContinuityAtRestCryptoMigration(crypto::ContinuityKeyStore& store);

    [[nodiscard]] Result<void> verify_completed(storage::Connection& db) override;
    [[nodiscard]] Result<void> migrate(storage::Connection& db, const Migration& entry,
                                       std::string_view checksum) override;
    [[nodiscard]] Result<void> apply_account_bound_crypto_v9(storage::Connection& db,
                                                             const Migration& entry) override;

    // The workspace initialisation goes on past a completed migration whose
    // verification could not load a data key (missing from the keyring, or
    // the keyring unreachable) or met a stored value that does not open
    // (damaged, or sealed under another key) or is not sealed: the sealed
    // values stay sealed, every reader of such a value refuses it with its
    // sentence, the state stays in need of repair (each start verifies in
    // full again), and everything else of the workspace comes up. The
    // sentence is kept here (locked_by()).
    void tolerate_locked_sealed_values() { m_tolerate_locked_sealed_values = true; }
    const std::optional<std::string>& locked_by() const { return m_locked_by; }

private:
    crypto::ContinuityKeyStore& m_store;
    bool m_tolerate_locked_sealed_values = false;
    std::optional<std::string> m_locked_by;
};

}  // namespace talix::ondova::migrations
