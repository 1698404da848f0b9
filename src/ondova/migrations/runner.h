// The continuity migration runner: keeps the ledger `ondova_schema_migrations`
// (version, checksum, applied_at), refuses a changed definition, applies each
// missing version in its own immediate transaction, hands version 7 to the
// at-rest crypto migration that the caller supplies, and stages the legacy
// account claim after version 8. Everything runs on the caller's thread over
// the caller's connection, which no other thread uses meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/migrations/migration.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::migrations {

// The steps of versions 7 and 9, which seal values under data keys held in
// the OS keyring; the runner cannot do that itself. For version 7 the runner
// decides from the ledger which of the two operations is due and never
// records version 7 on its own; version 9 is handed over whole.
class AtRestCryptoMigration {
public:
    virtual ~AtRestCryptoMigration() = default;

    // Version 7 is recorded with an accepted checksum: re-check that the
    // protected storage is still sound. Must not write the ledger.
    [[nodiscard]] virtual Result<void> verify_completed(storage::Connection& db) = 0;

    // Version 7 is not recorded (or held a superseded checksum, now deleted):
    // run the whole at-rest migration: the keyring preflight that finds or
    // creates the active data key, then the staging of the entry's schema
    // (its SQL and ensure columns) with the sealing of plaintext, and, only once
    // everything else has succeeded, records the ledger row with
    // `record_applied_version(db, 7, checksum)` in its completion transaction.
    // Owns its own transactions.
    [[nodiscard]] virtual Result<void> migrate(storage::Connection& db, const Migration& entry,
                                               std::string_view checksum) = 0;

    // Version 9, recorded or not: its checksum and drift rule, and either the
    // check of a recorded binding or the reseal of every legacy sealed value
    // into the account-bound form together with the state and ledger rows,
    // in one transaction of its own.
    [[nodiscard]] virtual Result<void> apply_account_bound_crypto_v9(storage::Connection& db,
                                                                     const Migration& entry) = 0;
};

// The sentence of an at-rest ledger access that failed; the database's own
// text is left out, as for every at-rest error.
inline constexpr std::string_view STORAGE_UNAVAILABLE_SENTENCE =
    "continuity_crypto.storage_unavailable: protected field storage is unavailable; no secret values are "
    "included";

// The sentence when version 7 is due and no at-rest migration was supplied.
inline constexpr std::string_view AT_REST_MIGRATION_MISSING_SENTENCE =
    "Ondova migration 7 (continuity_at_rest_crypto) cannot run without the at-rest crypto migration; "
    "versions 7 and later were not applied";

// Runs the whole schema: the ledger table, versions 1 to 6, version 7 through
// `at_rest` (refused when it is null), version 8, the legacy claim state,
// version 9 through `at_rest`, then versions 10 to 22.
// Every step runs every time; recorded steps only read and compare. The first
// error ends the run and is returned unchanged.
[[nodiscard]] Result<void> apply(storage::Connection& db, AtRestCryptoMigration* at_rest);

// Lookup indexes that no schema version declares: they change no result,
// only how a statement finds its rows, so they are made (IF NOT EXISTS) at
// every initialisation after apply instead of in a versioned step. The
// replay records' acceptance-day index lets the retention DELETE of every
// signed phone request find the expired rows without evaluating the date of
// every row the account holds. The ledger's index by entity type, origin,
// source device and arrival lets the Velmarr repair after every push read
// only the phone's Velmarr events instead of every ledger row. The
// receipts' index by kind and status lets the background sync ask whether
// an outbox item is still on its way without reading the outbox, and the
// ledger's index by origin, stream and sequence whether a phone is behind
// on a desktop stream without reading the stream.
// The indexes it makes are counted under LOOKUP_INDEX_STEP (step_progress).
[[nodiscard]] Result<void> ensure_lookup_indexes(storage::Connection& db);
inline constexpr std::string_view LOOKUP_INDEX_STEP = "index_build";

// Creates the ledger table when absent.
[[nodiscard]] Result<void> create_ledger(storage::Connection& db);

// Applies `entries` as ordinary steps, in order, stopping at the first error.
[[nodiscard]] Result<void> apply_all(storage::Connection& db, std::span<const Migration> entries);

// The recorded checksum of `version`, nullopt when the ledger has no row, or
// SQLite's error text.
[[nodiscard]] Result<std::optional<std::string>> recorded_checksum(storage::Connection& db, std::int64_t version);

// Inserts the ledger row (version, checksum, now) inside the caller's open
// transaction. Fails with SQLite's error text (a second row for the same
// version violates the primary key).
[[nodiscard]] Result<void> record_applied_version(storage::Connection& db, std::int64_t version,
                                                  std::string_view checksum);

// Adds the entry's column when its table has no column of exactly that name.
[[nodiscard]] Result<void> ensure_column(storage::Connection& db, const EnsureColumn& entry);

// The table's column names in SQLite's order (empty when the table does not
// exist). Names other than ASCII letters, digits and '_' are refused unread.
[[nodiscard]] Result<std::vector<std::string>> sqlite_table_columns(storage::Connection& db,
                                                                    std::string_view table);

// Creates `ondova_legacy_account_claims` and inserts its one 'legacy-v8' row
// once: 'pending' when the tables version 8 moved aside hold any row, else
// 'no_data'. An existing row is never touched. Runs outside any transaction.
[[nodiscard]] Result<void> initialize_legacy_account_claim_state(storage::Connection& db);

}  // namespace talix::ondova::migrations
