// Schema version 9 of the continuity migrations, "account_bound_crypto": the
// one transaction that creates the binding state table, reseals every legacy
// sealed value into the account-bound form, verifies the result and records
// the state row and the ledger row together; and, once recorded, the check
// of that state with the cached account-bound verification. Runs on the
// migration runner's thread over its connection, with no transaction open.
#pragma once

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/migrations/migration.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::migrations {

// Version 9 as the runner runs it. Not recorded: BEGIN IMMEDIATE, the SQL,
// the bulk reseal, the account-bound verification, the state row, the ledger
// row, COMMIT; any failure rolls everything back (a failed COMMIT included)
// and returns its sentence. Recorded: the drift rule, exactly one complete
// state row, then the verification through the cache. All data keys of the
// run come through one OperationKeyCache over `store`. Failpoints (for crash
// tests): "account_bound.value_resealed" after each resealed value,
// "account_bound.state_recorded" and "account_bound.ledger_recorded".
[[nodiscard]] Result<void> apply_account_bound_crypto_v9(storage::Connection& db, const Migration& entry,
                                                         crypto::ContinuityKeyStore& store);

}  // namespace talix::ondova::migrations
