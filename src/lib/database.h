// The shared workspace database <root>/system/talix.db: open_database is the
// one recipe by which every subsystem opens it, and ensure_column adds a
// column that databases made by earlier versions lack.
// No pool and no shared state: every open gives a new connection, which one
// thread at a time uses; these functions may be called from any thread.
// initialize_workspace_at is still a placeholder that does nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix {

// Brings the workspace at `root` to the current folders and schema; idempotent.
// Not built yet: does nothing.
[[nodiscard]] Result<void> initialize_workspace_at(const std::filesystem::path& root);

// <root>/system/talix.db
std::filesystem::path database_path(const std::filesystem::path& root);

// A new connection to <root>/system/talix.db, opened read-write (the file is
// created when missing) with foreign keys on, a busy time-out of 5 seconds
// and the write-ahead log. Creates no folder: without <root>/system this
// fails with SQLite's "unable to open database file". Errors are SQLite's
// text unchanged; a connection whose settings fail is closed, not returned.
[[nodiscard]] Result<storage::Connection> open_database(const std::filesystem::path& root);

// True for a plain SQL identifier: [A-Za-z_][A-Za-z0-9_]*.
bool is_plain_identifier(std::string_view name);

// Adds `column` to `table` by running `add_statement` (one statement, no
// parameters) when PRAGMA table_info lists no column of exactly that name
// (byte for byte); otherwise does nothing. The names and the statement come
// from this program's own schema code, never from outside input; names that
// are not plain identifiers are refused all the same, before any SQL runs.
// Errors: the pragma's SQLite text alone, or "Unable to add <table>.<column>:
// " followed by the statement's SQLite text.
[[nodiscard]] Result<void> ensure_column(storage::Connection& db, std::string_view table, std::string_view column,
                                         std::string_view add_statement);

}  // namespace talix
