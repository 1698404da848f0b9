// The verified online backup that comes before Start fresh and Wipe
// everything: a SQLite online backup of the open workspace connection into
// a new owner-only file, its integrity check and its SHA-256. Blocks the
// calling thread for the whole copy; the caller owns the source connection
// and holds whatever lock its reset needs.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::app_reset {

// Copies `source`'s main schema into `destination` (created, mode 0600), 128
// pages a step with 10 ms pauses, waiting out a busy or locked source; then
// rollback journal and full synchronous on the copy, closed and flushed.
// Failures begin "Unable to open the Start fresh backup database: ",
// "Unable to initialize the Start fresh backup: ", "Unable to complete the
// Start fresh backup: ", "Unable to finalize the Start fresh backup: " or
// "Unable to make the Start fresh backup durable: ". A file created before
// a failure is left as it is.
[[nodiscard]] Result<void> create_verified_online_backup(storage::Connection& source,
                                                         const std::filesystem::path& destination);

// "ok" from the copy's integrity check, else "Start fresh backup integrity
// check returned <answer>; nothing was cleared" (or the open or read
// sentence).
[[nodiscard]] Result<std::string> verify_sqlite_snapshot(const std::filesystem::path& path);

// The file's SHA-256 as 64 lower-case hex digits, read 64 KiB at a time.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace talix::app_reset
