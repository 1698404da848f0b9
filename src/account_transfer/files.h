// Small file and hash helpers of the account transfer: private files and
// folders, the private JSON writer and the data syncs the snapshot needs.
// Pure functions over caller-owned paths; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::account_transfer {

// 64 lower-case hex digits of the SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Sets the file's permission bits to 0600.
[[nodiscard]] Result<void> private_file(const std::filesystem::path& path);

// Creates the folder and its missing parents, then sets it to 0700.
[[nodiscard]] Result<void> private_directory(const std::filesystem::path& path);

// Writes the value pretty-printed (two spaces, no trailing newline) to
// "<path with extension json.tmp>", makes it 0600, flushes it, renames it
// over `path` and flushes the folder. OS failures read
// "<description> (os error <n>)".
[[nodiscard]] Result<void> write_private_json(const std::filesystem::path& path, const json::Ordered& value);

// fsync of a file's data and metadata, and of a folder (its entries).
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& path);
[[nodiscard]] Result<void> sync_directory(const std::filesystem::path& path);

}  // namespace talix::account_transfer
