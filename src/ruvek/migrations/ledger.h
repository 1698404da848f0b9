// The migration ledger `ruvek_schema_migrations` and the ordinary step that
// applies one numbered schema text in its own immediate transaction, once,
// under its SHA-256 checksum. Runs on the caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ruvek::migrations {

// 64 lower-case hex digits of the SHA-256 of the bytes.
std::string sha256(std::string_view text);

// Creates the ledger table when missing.
[[nodiscard]] Result<void> ensure_ledger(storage::Connection& db);

// The recorded checksum of a version, none when it was never applied;
// "Unable to read Ruvek migration ledger: ..." on failure.
[[nodiscard]] Result<std::optional<std::string>> recorded_checksum(storage::Connection& db, int version);

// Applies version 1..3 or 5..10 unless recorded (versions 2 and 3 with their
// preparatory steps); refuses a recorded checksum that differs.
[[nodiscard]] Result<void> apply_regular_migration(storage::Connection& db, int version, std::string_view schema);

// Only fixed table names of the schema may be passed; the column is bound.
[[nodiscard]] Result<bool> table_exists(storage::Connection& db, std::string_view table);
[[nodiscard]] Result<bool> column_exists(storage::Connection& db, std::string_view table, std::string_view column);

// Sends ROLLBACK and ignores its own failure: a failed step never leaves the
// caller's connection inside a transaction.
void roll_back(storage::Connection& db);

// A failure sentence: the prefix followed by the database's own text.
Error failure(std::string_view prefix, const std::string& cause);

}  // namespace talix::ruvek::migrations
