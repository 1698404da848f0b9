// Finding and opening the databases a preview reads: a profile root checked
// against the containment root (whole path components, no symbolic link
// anywhere), the SQLite files below it, and a read-only connection that can
// change nothing. Free functions without state; the caller's thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::account_transfer::preview {

inline constexpr std::string_view ROOT_IS_SYMLINK = "Account profile root is a symlink";
inline constexpr std::string_view ROOT_OUTSIDE = "Account profile root is outside the workspace";
inline constexpr std::string_view SYMLINKED_DATABASE = "Symlinked database path is not allowed";
inline constexpr std::string_view DATABASE_OUTSIDE_ROOT = "Database is outside the profile root";
inline constexpr std::string_view DATABASE_OUTSIDE = "Database is outside the workspace";
inline constexpr std::string_view INVALID_SQLITE_PATH = "Invalid SQLite path";

// True when `path` equals `root` or lies below it, compared by whole
// components (/w/users is inside /w, /wx is not).
[[nodiscard]] bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// A missing profile root passes; a link, or a canonical path outside the
// containment root, fails.
[[nodiscard]] Result<void> validate_root(const std::filesystem::path& containment_root,
                                         const std::filesystem::path& profile_root);

// Appends, in walk order, every regular file below `folder` named *.sqlite3,
// *.sqlite or *.db whose first 16 bytes are the SQLite signature (a shorter
// file is skipped). Any symbolic link below fails the scan. The workspace's
// own copies are not account data and are not walked: the legacy authority
// backups (system/legacy-backups), the Start fresh backups
// (backups/start-fresh-*) and the transfer snapshots
// (account-transfers/snapshots), each relative to `folder`.
[[nodiscard]] Result<void> sqlite_paths(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// The root's checks, then the database path below the root one component at
// a time (lstat: missing or linked fails), then its canonical path inside
// the containment root.
[[nodiscard]] Result<void> validate_database_path(const std::filesystem::path& containment_root,
                                                  const std::filesystem::path& profile_root,
                                                  const std::filesystem::path& database);

// "file:<canonical path, percent-encoded>?mode=ro", or INVALID_SQLITE_PATH.
[[nodiscard]] Result<std::string> read_only_uri(const std::filesystem::path& canonical);

// Opens the canonical path's file URL read-only (READONLY | URI | NOMUTEX,
// extended result codes, 5000 ms busy time-out). Creates nothing.
[[nodiscard]] Result<storage::Connection> open_read_only(const std::filesystem::path& database);

}  // namespace talix::account_transfer::preview
