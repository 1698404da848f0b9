// The free-space check an import makes before it writes anything: what the
// walked folder is expected to take once stored (the notes with their index,
// history and write-ahead log, the assets as blobs) against what the disk
// holding the workspace has free. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "memory/folder_import/scan.h"

namespace talix::memory::commands {

// Each byte of markdown takes about this many bytes on disk while its import
// commits: the store keeps a note's text about six times (the wiki item and
// its version, the record and its version, the event and its candidate) and
// the one transaction writes all of it through the write-ahead log first, so
// about 12.6 bytes per byte at the commit (bench/import_disk_use_bench); the
// rest is room.
inline constexpr std::uint64_t MARKDOWN_STORAGE_FACTOR = 16;
// Each byte of an asset is staged, then kept as a blob.
inline constexpr std::uint64_t ASSET_STORAGE_FACTOR = 2;
// Room kept for everything else the import and the program write.
inline constexpr std::uint64_t IMPORT_SPACE_MARGIN = 8ull * 1024 * 1024;

// The bytes the import of `scan` is expected to need.
[[nodiscard]] std::uint64_t expected_import_bytes(const folder_import::FolderScan& scan);

// Refuses the import, with a sentence naming both sizes, when less than its
// expected size is free; `available` is the free space in bytes.
[[nodiscard]] Result<void> check_import_space(const folder_import::FolderScan& scan, std::uint64_t available);

// The same for the file system holding `folder` (statvfs: the space an
// unprivileged writer may use). A folder whose file system cannot be read
// is not refused here: the writes themselves then say what went wrong.
[[nodiscard]] Result<void> check_import_space_at(const folder_import::FolderScan& scan,
                                                 const std::filesystem::path& folder);

}  // namespace talix::memory::commands
