#include "ondova/at_rest/account_bound_migration.h"

#include <fmt/format.h>

#include "base/failpoint.h"
#include "ondova/at_rest/account_binding.h"
#include "ondova/at_rest/internal.h"
#include "ondova/at_rest/verification.h"
#include "ondova/at_rest/verification_mark.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"

namespace talix::ondova::migrations {

namespace {

using crypto::ContinuityVerificationMode;
using crypto::at_rest_detail::now_rfc3339;
using crypto::at_rest_detail::storage_error;

Result<void> check_recorded(storage::Connection& db, const Migration& entry, std::string_view recorded,
                            crypto::ContinuityKeyStore& store) {
    if (!checksum_matches(recorded, entry))
        return fail(fmt::format("Ondova migration checksum drift for version {} ({})", entry.version, entry.name));
    auto rows = db.query_one(
        "SELECT COUNT(*) FROM ondova_account_crypto_binding_state WHERE id = 'default' AND migration_version = 9 "
        "AND phase = 'complete'",
        [](const storage::Statement& row) { return row.column_int64(0); });
    if (!rows) return fail("Unable to verify account-bound crypto state: " + rows.error());
    if (rows->value_or(0) != 1) return storage_error();

    crypto::MarkedContinuityVerification check(db, store, ContinuityVerificationMode::AccountBound);
    if (check.already_verified()) return {};
    auto verified = check.verify(true);
    if (!verified) {
        crypto::invalidate_continuity_verification_cache_for(db);
        return fail(std::move(verified).error());
    }
    check.record(*verified);
    return {};
}

Result<void> run_in_transaction(storage::Connection& db, const Migration& entry, std::string_view checksum,
                                crypto::ContinuityKeyStore& store) {
    auto transaction = storage::Transaction::begin(db);
    if (!transaction)
        return fail(fmt::format("Unable to begin Ondova migration {}: {}", entry.version, transaction.error()));
    // Every early return from here on rolls back (the Transaction's destructor).
    if (auto done = db.exec(entry.sql); !done)
        return fail(fmt::format("Unable to apply Ondova migration {} ({}): {}", entry.version, entry.name,
                                done.error()));
    const std::int64_t resealed = TRY(crypto::reseal_account_bound_ciphertext_in_transaction(db, store));
    TRY(crypto::verify_account_bound_continuity_crypto_storage_with_store(db, store));
    if (auto done = db.execute(
            "INSERT INTO ondova_account_crypto_binding_state (id, migration_version, phase, resealed_field_count, "
            "updated_at) VALUES ('default', 9, 'complete', ?1, ?2)",
            resealed, now_rfc3339());
        !done)
        return fail("Unable to record account-bound crypto state: " + done.error());
    TALIX_FAILPOINT("account_bound.state_recorded");
    if (auto done = record_applied_version(db, entry.version, checksum); !done)
        return fail(fmt::format("Unable to record Ondova migration {}: {}", entry.version, done.error()));
    TALIX_FAILPOINT("account_bound.ledger_recorded");
    // A failed COMMIT is rolled back before it returns: a busy COMMIT would
    // otherwise leave the transaction open on the connection.
    if (auto done = transaction->commit(); !done)
        return fail(fmt::format("Unable to commit Ondova migration {}: {}", entry.version, done.error()));
    return {};
}

}  // namespace

Result<void> apply_account_bound_crypto_v9(storage::Connection& db, const Migration& entry,
                                           crypto::ContinuityKeyStore& backing) {
    const std::string checksum = current_checksum(entry);
    auto recorded = recorded_checksum(db, entry.version);
    if (!recorded) return fail("Unable to read Ondova migration ledger: " + recorded.error());
    // One operation: each data key is read from the keyring once.
    crypto::OperationKeyCache store(backing);
    if (recorded->has_value()) return check_recorded(db, entry, **recorded, store);
    return run_in_transaction(db, entry, checksum, store);
}

}  // namespace talix::ondova::migrations
