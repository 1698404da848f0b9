// Opens the signed-in owner's catalog for one operation: the workspace
// database on a new connection, the owner account reference read once from
// the account authority, the catalog schema ensured and the built-in skills
// refreshed. Blocking; called on a blocking worker.
#pragma once

#include <string>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {

struct OwnerConnection {
    storage::Connection db;
    std::string owner;
};

// `force` re-imports the built-in skills even when their folder looks unchanged.
[[nodiscard]] Result<OwnerConnection> owner_connection(bool force);

}  // namespace talix::skills_catalog
