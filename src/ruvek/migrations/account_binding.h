// Schema version 4: every assistant table becomes account-scoped and every
// sealed value is bound to the account that owns its row, in one immediate
// transaction with deferred foreign keys; and the two checks of the sealed
// tables that every later run makes instead. On the caller's connection and
// thread; keys come from `keys` (one operation's cache).
#pragma once

#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::migrations {

[[nodiscard]] Result<void> apply_account_bound_crypto_v4(storage::Connection& db,
                                                         ondova::crypto::ContinuityKeyStore& keys,
                                                         bool account_bound);
// Every sealed value is bound to its row's owner and authenticates.
[[nodiscard]] Result<void> verify_account_bound_crypto_v4(storage::Connection& db,
                                                          ondova::crypto::ContinuityKeyStore& keys);
// The same walk without key material: envelopes name their row's owner.
[[nodiscard]] Result<void> verify_account_owned_rows_v4(storage::Connection& db);
// Rewrites the sealed values of version 4's copied rows for their owners;
// returns how many changed.
[[nodiscard]] Result<std::int64_t> reseal_account_bound_crypto_v4(storage::Connection& db,
                                                                  ondova::crypto::ContinuityKeyStore& keys);

}  // namespace talix::ruvek::migrations
