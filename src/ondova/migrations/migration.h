// The continuity schema as an ordered, append-only table of migration entries
// (version, name, SQL batch, ensure-column steps) and the checksum that pins
// each entry's definition. The table is immutable data; any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talix::ondova::migrations {

// One column that older databases may lack: the step runs `statement` (a
// complete "ALTER TABLE ... ADD COLUMN ...") only when `table` has no column
// named exactly `column`.
struct EnsureColumn {
    std::string_view table;
    std::string_view column;
    std::string_view statement;
};

struct Migration {
    std::int64_t version = 0;
    std::string_view name;
    std::string_view sql;  // a batch of statements; may be empty
    std::span<const EnsureColumn> ensure_columns;
};

// Every released entry in version order. Entries are never edited, removed or
// reordered once released: a database records each entry's checksum and
// refuses to start when it changes. A schema change is a new entry at the end.
extern const std::span<const Migration> MIGRATIONS;

// The entry of `version`, or null when the table has none.
const Migration* find_migration(std::int64_t version);

inline constexpr std::int64_t AT_REST_CRYPTO_VERSION = 7;
inline constexpr std::int64_t ACCOUNT_AUTHORITY_VERSION = 8;
inline constexpr std::int64_t ACCOUNT_BOUND_CRYPTO_VERSION = 9;

// A checksum that an earlier definition of version 7 recorded. A ledger row
// holding it is deleted and version 7 runs again; no other version has one.
inline constexpr std::string_view SUPERSEDED_V7_CHECKSUM =
    "77a1c6afc005467465ec34cee13d5ec3e7f27a37e29c37d634dffe6225428f0a";

// SHA-256 (64 lower-case hex digits) over the version as 8 little-endian
// bytes, the name, `sql`, then each ensure column's table, column and
// statement, concatenated with nothing in between.
std::string checksum_with_sql(const Migration& migration, std::string_view sql);

// `sql` with every "\r\n" replaced by "\n": the text the recorded checksum covers.
std::string normalized_sql(std::string_view sql);

// The checksum recorded when `migration` is applied (over its normalised SQL).
std::string current_checksum(const Migration& migration);

// True when `recorded` is byte-for-byte the checksum over the normalised SQL
// or over the carriage-return form of the SQL (every "\n" made "\r\n" without
// doubling pairs already present). Anything else, an upper-case copy
// included, is drift.
bool checksum_matches(std::string_view recorded, const Migration& migration);

}  // namespace talix::ondova::migrations
