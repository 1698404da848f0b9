// The sealing pass every store opening runs: rows of the opening account
// that older versions left with plain sensitive columns (sealed column NULL)
// get their payload sealed under the row's own context and placeholders in
// the plain columns. Rows of other accounts are left for their own opening.
// On the store's connection and thread.
#pragma once

#include <string_view>

#include "base/result.h"
#include "ruvek/cipher/field_cipher.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::store {

[[nodiscard]] Result<void> migrate_sensitive_fields(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                    std::string_view owner_account_ref);

}  // namespace talix::ruvek::store
