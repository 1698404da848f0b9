// The migration run of the assistant's tables: brings any database to the
// latest of the ten numbered versions (version 4 binding every row and
// sealed value to its account) and closes with the run-policy backfill.
// Called by workspace initialisation, by the command state's set-up and by
// every store opening, each on its own connection; a database already up to
// date is left unchanged.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ruvek/migrations/account_binding.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::migrations {

// `account_bound` selects, once version 4 is recorded, the full
// cryptographic check of every sealed value (true) or the structural one.
// Data keys come from `keys`, each read at most once in the run.
// With `locked_by`, a version 4 recorded earlier whose check could not load a
// data key (missing from the keyring, or the keyring unreachable) does not
// end the run: the later versions are applied, the sealed values stay
// sealed for their readers to refuse, and the key's sentence is put there.
// With `scope`, a recorded version 4 re-checks only the rows it names.
[[nodiscard]] Result<void> apply_with_account_crypto_failpoint(storage::Connection& db, bool account_bound,
                                                               ondova::crypto::ContinuityKeyStore& keys,
                                                               std::optional<std::string>* locked_by = nullptr,
                                                               SealedScope* scope = nullptr);
// The same over the OS keyring's continuity key store.
[[nodiscard]] Result<void> apply_with_account_crypto_failpoint(storage::Connection& db, bool account_bound);

// Gives every run with an empty history cut-off its requester message.
[[nodiscard]] Result<void> backfill_legacy_run_policy(storage::Connection& db);

}  // namespace talix::ruvek::migrations
