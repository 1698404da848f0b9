// The first check of every store opening: the account the caller captured
// is still the signed-in account and the settled durable authority, so a
// store is never opened for an account that has signed out or been
// replaced meanwhile. On the opening's connection and thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::store {

[[nodiscard]] Result<void> verify_captured_account(storage::Connection& db, std::int64_t account_id,
                                                   std::string_view owner_account_ref);

}  // namespace talix::ruvek::store
