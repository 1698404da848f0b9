// The questions a preview asks of one read-only database: its tables, a
// table's columns, which columns bind rows to accounts, the per-account row
// counts, the newest revision marker and the display names of the source's
// vault entries. Each issues at most one statement, quoting every name with
// quoted(). Stateless; the thread that owns the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::preview {

// At most this many safe names per table, each label cut to this many
// characters.
inline constexpr std::size_t SAFE_NAME_LIMIT = 100;
inline constexpr std::size_t SAFE_LABEL_CHARACTERS = 100;

struct RowCounts {
    std::int64_t source = 0;
    std::int64_t destination = 0;
    std::int64_t unowned = 0;

    friend bool operator==(const RowCounts&, const RowCounts&) = default;
};

// The name as an SQL identifier: double quotes doubled, then enclosed in
// double quotes.
[[nodiscard]] std::string quoted(std::string_view name);

// The column names of PRAGMA table_xinfo (hidden and generated columns
// included), in declaration order; a missing table gives none.
[[nodiscard]] Result<std::vector<std::string>> columns(storage::Connection& db, std::string_view table);

// The ordinary and virtual tables, SQLite's own left out, by name.
[[nodiscard]] Result<std::vector<std::string>> table_names(storage::Connection& db);

// After lowering ASCII letters: contains "account_ref", begins with
// "owner_account" or ends with "account_id".
[[nodiscard]] bool is_binding_column(std::string_view column);

// The text compared with a binding column for an account: the decimal id
// when the column's name as stored ends with "account_id", else the
// reference itself. A reference that is not canonical fails with its check.
[[nodiscard]] Result<std::string> owner_value(std::string_view column, std::string_view account_ref);

// Rows holding the source's value, the destination's value, and none (NULL,
// '' or 0), in one aggregate pass.
[[nodiscard]] Result<RowCounts> counts(storage::Connection& db, std::string_view table, std::string_view column,
                                       std::string_view source_value, std::string_view destination_value);

// All rows of a table owned as a whole: the owner's share when it is the
// source or the destination, unowned when there is no owner.
[[nodiscard]] Result<RowCounts> scoped_count(storage::Connection& db, std::string_view table,
                                             const std::optional<std::string>& owner, std::string_view from,
                                             std::string_view to);

// MAX of the first of authority_revision, revision, schema_version and
// updated_at the table has, as text; no statement when it has none.
[[nodiscard]] Result<std::optional<std::string>> revision(storage::Connection& db, std::string_view table,
                                                          const std::vector<std::string>& table_columns);

// The source's vault entry labels ("provider · friendly", or the friendly
// label alone when both agree), control characters dropped; only for
// "vault_entries" with a "friendly_label" column.
[[nodiscard]] Result<std::vector<std::string>> safe_names(storage::Connection& db, std::string_view table,
                                                          const std::vector<std::string>& table_columns,
                                                          std::string_view binding_column, std::string_view from);

// A label as shown: control characters (U+0000-U+001F, U+007F-U+009F)
// dropped, then its first SAFE_LABEL_CHARACTERS characters.
[[nodiscard]] std::string clean_label(std::string_view label);

}  // namespace talix::account_transfer::preview
