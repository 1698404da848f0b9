// The file-system steps every stored artifact file passes through: storage
// roots and child folders free of symbolic links, atomic replacement with its
// folder flush, removal of stale temporary files, and bounded streaming
// copies and digests with the checks of a stored file. No state; any thread.
// Stored files hold the user's own content: files are created 0600 and
// folders 0700.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace talix::crypto {
class Sha256;
}

namespace talix::artifacts {

inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
inline constexpr std::size_t STREAM_BUFFER_BYTES = 65536;
inline constexpr std::int64_t STALE_TEMPORARY_SECONDS = 3600;
inline constexpr int MAX_TEMPORARY_REMOVALS = 64;

// The system's text for an errno, as file-system failures are passed on.
[[nodiscard]] std::string os_error_text(int error);

// Canonical absolute path of a storage root; creates it (with its missing
// ancestors) when absent. Refuses a link anywhere on the path.
[[nodiscard]] Result<std::filesystem::path> canonical_directory_without_symlink(const std::filesystem::path& path);

// One checked child folder of `parent`, created when missing.
[[nodiscard]] Result<std::filesystem::path> ensure_child_directory(const std::filesystem::path& parent,
                                                                   std::string_view name);

// A temporary file just created for writing: "<prefix><uuid>.tmp" in its
// folder, exclusive and no-follow, 0600, and locked (flock) for as long as
// the descriptor stays open, so that the start-up sweep of another process
// of this user never removes a file a live write still fills.
struct LockedTemporary {
    UniqueFd fd;
    std::filesystem::path path;
};
[[nodiscard]] Result<LockedTemporary> create_locked_temporary(const std::filesystem::path& directory,
                                                              std::string_view prefix);

// Start-up: removes the temporary files that blob writes a crash cut off
// left in the blob store at `blob_root` (<owner>/<sha>/.content-<uuid>.tmp
// and <owner>/<sha>/chunks/.<n>.chunk.<uuid>.tmp), whatever their age. Only
// those exact names, in the store's own folder shapes, as regular files of
// this user; a file whose lock a live write holds stays. Links are never
// followed; at most BLOB_SWEEP_LIMIT entries are looked at. The number
// removed; failures are skipped (the next start tries again).
inline constexpr std::size_t BLOB_SWEEP_LIMIT = 200000;
std::size_t sweep_blob_temporary_files(const std::filesystem::path& blob_root);

// Replaces `target` through ".<name>.<uuid>.tmp" beside it (a locked
// temporary): write, fsync, rename, folder fsync. On failure the target is
// untouched (or, when only the folder flush failed, already replaced).
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

[[nodiscard]] Result<void> sync_directory_after_rename(const std::filesystem::path& directory);

// Removes regular files "<prefix>*.tmp" at least an hour old, at most 64
// per call; any other kind of entry with such a name fails the call.
[[nodiscard]] Result<void> cleanup_matching_temporary_files(const std::filesystem::path& directory,
                                                            std::string_view prefix);

// Copies exactly `expected` bytes from `in_fd` to `out_fd` (out_fd < 0: no
// writer), feeding `hasher`; a longer or shorter stream fails.
[[nodiscard]] Result<void> stream_copy_and_hash(int in_fd, int out_fd, std::uint64_t expected, crypto::Sha256& hasher);

// Byte count and SHA-256 hex of a regular file of exactly `expected` bytes.
[[nodiscard]] Result<std::pair<std::uint64_t, std::string>> streaming_file_sha256(const std::filesystem::path& path,
                                                                                 std::uint64_t expected);

// A regular file (not a link) of `expected` bytes whose real place lies
// under `root`.
[[nodiscard]] Result<void> verify_existing_blob_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& path, std::uint64_t expected);

[[nodiscard]] Result<void> verify_open_blob_file_length(int fd, std::uint64_t expected);

// Whether `path` lies inside `root`, component by component (both canonical).
[[nodiscard]] bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace talix::artifacts
