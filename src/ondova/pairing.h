// The phone pairing's account authority. Pairing is not built yet, so an
// account holds no pairing bootstraps or trusted devices and retiring them
// succeeds without touching the database. Called on the account command's
// worker, over its connection, with the account-authority transition lock held.
#pragma once

#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::pairing {

// Expires the account's pending pairing bootstraps so that no phone can
// finish pairing with an account that is no longer signed in.
[[nodiscard]] Result<void> retire_pairing_authority(storage::Connection& db, std::string_view owner_account_ref);

}  // namespace talix::ondova::pairing
