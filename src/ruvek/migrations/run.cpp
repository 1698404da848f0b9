#include "ruvek/migrations/run.h"

#include "ondova/crypto/errors.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/migrations/account_binding.h"
#include "ruvek/migrations/ledger.h"
#include "ruvek/migrations/schema.h"
#include "storage/sqlite.h"

namespace talix::ruvek::migrations {

Result<void> apply_with_account_crypto_failpoint(storage::Connection& db, bool account_bound,
                                                 ondova::crypto::ContinuityKeyStore& keys,
                                                 std::optional<std::string>* locked_by, SealedScope* scope) {
    ondova::crypto::OperationKeyCache run_keys(keys);
    TRY(ensure_ledger(db));
    for (int version = 1; version <= 3; ++version) TRY(apply_regular_migration(db, version, schema_text(version)));
    const bool v4_recorded = TRY(recorded_checksum(db, 4)).has_value();
    auto v4 = apply_account_bound_crypto_v4(db, run_keys, account_bound, scope);
    if (!v4) {
        const std::string code = ondova::crypto::diagnostic_code(v4.error());
        const bool key_unavailable = code == ondova::crypto::diagnostic_code(ondova::crypto::KEY_MISSING) ||
                                     code == ondova::crypto::diagnostic_code(ondova::crypto::KEYRING_UNAVAILABLE);
        if (locked_by == nullptr || !v4_recorded || !key_unavailable) return v4;
        *locked_by = std::move(v4).error();
    }
    for (const SchemaVersion& step : SCHEMA_VERSIONS)
        if (step.version >= 5) TRY(apply_regular_migration(db, step.version, step.text));
    return backfill_legacy_run_policy(db);
}

Result<void> apply_with_account_crypto_failpoint(storage::Connection& db, bool account_bound) {
    ondova::crypto::OsContinuityKeyStore keys;
    return apply_with_account_crypto_failpoint(db, account_bound, keys);
}

Result<void> backfill_legacy_run_policy(storage::Connection& db) {
    if (!TRY(column_exists(db, "ruvek_runs", "provider_method"))) return {};
    auto filled = db.exec(
        "UPDATE ruvek_runs SET history_cutoff_message_id = requester_message_id"
        " WHERE history_cutoff_message_id = ''");
    if (!filled) return failure("Unable to backfill Ruvek history cutoffs: ", filled.error());
    return {};
}

}  // namespace talix::ruvek::migrations
