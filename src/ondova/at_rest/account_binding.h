// The account-binding side of the continuity at-rest storage that the
// version 7 machinery and the Ruvek field cipher need before the bulk
// account-bound migration exists: whether that migration is recorded, the
// account-bound verification pass, and the reseal of one unbound value into
// the account-bound form. Caller's thread and connection; reads only, except
// that a seal may register the first data key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/at_rest/verification.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/protected_field.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::crypto {

// True when the migration ledger holds version 9; STORAGE_UNAVAILABLE when it
// cannot be read.
[[nodiscard]] Result<bool> account_binding_migration_recorded(storage::Connection& db);

// True when the text is a canonical owner account reference: "account."
// followed by a positive decimal 64-bit id without leading zeros.
bool is_canonical_account_ref(std::string_view reference);

// Every sealed continuity column must hold a v3 value bound to its row's
// owner account that opens and holds JSON; anything else counts as plaintext
// and fails the pass.
[[nodiscard]] Result<ContinuityCryptoVerification> verify_account_bound_continuity_crypto_storage_with_store(
    storage::Connection& db, ContinuityKeyStore& store);
// The same pass over the rows the change log names up to `changed_through`
// (every row when none).
[[nodiscard]] Result<ContinuityCryptoVerification> verify_account_bound_continuity_crypto_storage_in(
    storage::Connection& db, ContinuityKeyStore& store, std::optional<std::int64_t> changed_through);

// Reseals every v2 and v1 value of the sealed continuity columns into v3
// bound to its row's owner account, inside the caller's transaction (never
// begins, commits or rolls back). A v3 value must open bound to its owner and
// is left byte for byte; a row whose owner is not a canonical account
// reference fails the pass. Each column's matching rows are read before the
// first write. Returns the number of values resealed and, when that is above
// zero, drops the verification cache of the database file.
[[nodiscard]] Result<std::int64_t> reseal_account_bound_ciphertext_in_transaction(storage::Connection& db,
                                                                                  ContinuityKeyStore& store);

// The v3 text of one stored value under the caller's binding (which must name
// a canonical account): a v3 value that opens is returned unchanged; a v2 or
// v1 value whose envelope matches the binding exactly is opened and sealed
// again bound to the account.
[[nodiscard]] Result<std::string> reseal_unbound_continuity_for_account_migration(
    storage::Connection& db, ContinuityKeyStore& store, const ContinuityFieldBinding& binding,
    std::string_view stored);

}  // namespace talix::ondova::crypto
