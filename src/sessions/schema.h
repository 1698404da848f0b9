// The session index's tables in the account's memory database, their
// migration and the subsystem's shared helpers (database identity, clock,
// path text). The migration set is one process-wide lock, a leaf in the lock
// order (nothing else is taken while it is held). Any thread, on the
// caller's connection.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

inline constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

// Creates or upgrades the five tables and three indexes, resets stored
// titles and reconciles the two records of a seal. Once per database file
// per process (an in-memory database on every call).
[[nodiscard]] Result<void> migrate(storage::Connection& db);

// For a read: nothing when this process migrated the file already or it
// holds every table and column of the current schema (a read needs no
// write, so a full disk never refuses it); otherwise migrate.
[[nodiscard]] Result<void> migrate_for_reading(storage::Connection& db);

// The main database's file name, or "memory:0x…" for a database in memory.
[[nodiscard]] Result<std::string> db_identity(storage::Connection& db);

// UTC now as RFC 3339 with three fractional digits and "Z".
[[nodiscard]] std::string now();

// A path as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace talix::sessions
