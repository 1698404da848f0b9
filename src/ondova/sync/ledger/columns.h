// Column readers of the summary's statements: a NULL where the row mapping
// needs a text or an integer fails the whole read, as SQLite's typed column
// access reports it, instead of reading as an empty value. Internal to the
// sync folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger::columns {

inline std::string null_column(const storage::Statement& row, int column) {
    return fmt::format("Invalid column type Null at index: {}, name: {}", column, row.column_name(column));
}

inline Result<std::string> text(const storage::Statement& row, int column) {
    if (row.is_null(column)) return fail(null_column(row, column));
    return row.column_text(column);
}

inline Result<std::int64_t> int64(const storage::Statement& row, int column) {
    if (row.is_null(column)) return fail(null_column(row, column));
    return row.column_int64(column);
}

inline std::optional<std::string> optional_text(const storage::Statement& row, int column) {
    return row.column_optional_text(column);
}

// Compact JSON text of a stored value, members in byte order.
inline Result<std::string> compact(const json::Value& value) { return json::write_compact(value); }

}  // namespace talix::ondova::ledger::columns
