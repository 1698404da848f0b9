// The core tables of the shared workspace database: the fifteen tables the
// workspace itself defines, as data (name and CREATE statement, in creation
// order), and create_core_tables, which runs them as one batch. Stateless; any
// thread, on a connection that thread alone uses at the time.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

struct CoreTable {
    std::string_view name;
    // "CREATE TABLE IF NOT EXISTS …": a table that already exists is left as
    // it is, so columns added by later versions come from ensure_column.
    std::string_view create_sql;
};

// The core tables in the order they are created.
std::span<const CoreTable> core_tables();

// Creates every missing core table, in order, without a transaction of its
// own (so it also runs inside the caller's). Stops at the first failure and
// returns SQLite's error text unchanged; tables created before it stay.
[[nodiscard]] Result<void> create_core_tables(storage::Connection& db);

}  // namespace talix::workspace
