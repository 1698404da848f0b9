// Schema version 4: every assistant table becomes account-scoped and every
// sealed value is bound to the account that owns its row, in one immediate
// transaction with deferred foreign keys; and the two checks of the sealed
// tables that every later run makes instead. On the caller's connection and
// thread; keys come from `keys` (one operation's cache).
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "ondova/crypto/key_store.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::migrations {

// Which sealed rows a check of a recorded version 4 walks. Without
// `changed_after`, every row of the seven tables; with it, only the rows the
// sealed-changes log numbered after it (rows written or changed since a
// check that covered everything up to that number). `checked` counts the
// rows the walk looked at.
struct SealedScope {
    std::optional<std::int64_t> changed_after;
    std::int64_t checked = 0;
};

// `scope` only narrows the re-verification of a recorded version 4; a new
// version 4 always checks everything.
[[nodiscard]] Result<void> apply_account_bound_crypto_v4(storage::Connection& db,
                                                         ondova::crypto::ContinuityKeyStore& keys,
                                                         bool account_bound, SealedScope* scope = nullptr);
// Every sealed value is bound to its row's owner and authenticates.
[[nodiscard]] Result<void> verify_account_bound_crypto_v4(storage::Connection& db,
                                                          ondova::crypto::ContinuityKeyStore& keys,
                                                          SealedScope* scope = nullptr);
// The same walk without key material: envelopes name their row's owner.
[[nodiscard]] Result<void> verify_account_owned_rows_v4(storage::Connection& db, SealedScope* scope = nullptr);
// Rewrites the sealed values of version 4's copied rows for their owners;
// returns how many changed.
[[nodiscard]] Result<std::int64_t> reseal_account_bound_crypto_v4(storage::Connection& db,
                                                                  ondova::crypto::ContinuityKeyStore& keys);

}  // namespace talix::ruvek::migrations
