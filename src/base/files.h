// File helpers for private data: atomic replacement of a file, private
// folders, owner-only permissions and opens of trusted paths that refuse
// symbolic links and non-regular files. Stateless; any thread may call them.
//
// Error sentences have one of two forms:
//   "Could not <operation> <path>: <OS error text>"   (strerror of errno)
//   "Refusing to <operation> <path>: it is <kind>."    (a symlink, a FIFO, …)
// The path is the one the caller named (for atomic_write the target, never
// the temporary file; for ensure_private_dir the folder on the way that could
// not be made). File contents never appear in an error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace talix::files {

using UniqueFd = ::talix::UniqueFd;

// Replaces `path` with `bytes`: writes a new file ".<name>.tmp-<random>" in
// the same folder (O_CREAT|O_EXCL|O_CLOEXEC|O_NOFOLLOW, created owner-only),
// sets `mode` on it (exactly, regardless of the umask), flushes it, renames
// it over `path`, then flushes the folder. On any failure before the rename
// the temporary file is removed and `path` is untouched. A `path` that is a
// symbolic link is replaced by a regular file; the link's target is not
// written. A folder flush that fails after the rename is reported too, with
// the new content already in place.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                        mode_t mode = 0600);
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        mode_t mode = 0600);

// The step of a replacement that failed and the errno it failed with, for
// callers that word file-system errors their own way.
struct ReplaceFailure {
    std::string_view operation;  // as in atomic_write's sentences: "write", "replace", ...
    int error;
};

// atomic_write with the failure as data instead of a sentence.
[[nodiscard]] std::expected<void, ReplaceFailure> atomic_replace(const std::filesystem::path& path,
                                                                 std::string_view bytes, mode_t mode = 0600);

// The system's description of an errno: "No such file or directory".
std::string os_error_text(int err);

// The system's description of an errno followed by its number, the form in
// which file-system failures are reported where no operation or path is
// added: "No such file or directory (os error 2)".
std::string describe_os_error(int error);

// The sentence a user reads when a write failed because the disk is full.
inline constexpr std::string_view FULL_DISK_SENTENCE =
    "The disk that holds your TALIX OS workspace is full, so this could not be saved. Free some space and try "
    "again; nothing that was already saved is lost.";

// Whether an error sentence says a write failed for want of space: the
// system's "No space left on device" or "Disk quota exceeded", or SQLite's
// "database or disk is full".
bool names_full_disk(std::string_view sentence);

// FULL_DISK_SENTENCE with the original error after it in brackets; a
// machine-readable reason in front ("vault_write_failed: ...") stays in
// front. A sentence that already carries FULL_DISK_SENTENCE is returned as
// it is.
std::string full_disk_answer(std::string_view sentence);

// Whether `file_name` is a temporary file atomic_write makes for a target
// named `target_name` in the same folder: "." + the name + ".tmp-" + sixteen
// lower-case hexadecimal digits. A crash between the write and the rename
// leaves such a file behind.
bool is_atomic_write_temp_name(std::string_view file_name, std::string_view target_name);

// Whether `file_name` is a temporary file atomic_write makes for any target:
// "." + a name + ".tmp-" + sixteen lower-case hexadecimal digits.
bool is_any_atomic_write_temp_name(std::string_view file_name);

// mkdir -p: every folder it creates gets 0700 (exactly, regardless of the
// umask). Existing folders on the way are left as they are, except the last
// one, which is tightened to owner-only by clearing its group, other, set-id
// and sticky bits (never adding a bit). Symbolic links on the way are
// followed, as mkdir -p does. Fails when a component exists and is not a
// folder.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& path);

// Clears the group, other, set-id and sticky bits of `path` (a 0644 file
// becomes 0600, a 0755 folder 0700; owner bits are kept, so nothing is
// loosened).
// Refuses a symbolic link instead of changing the file it points to.
[[nodiscard]] Result<void> set_owner_only(const std::filesystem::path& path);

// Opens a trusted path: the final component must not be a symbolic link
// (O_NOFOLLOW) and the opened file must be a regular file (checked with fstat
// on the descriptor, so a swap between check and open is caught). The open is
// non-blocking until the check passes, so a FIFO never blocks it; O_CLOEXEC
// is always added. With O_CREAT a missing file is created with `create_mode`
// (less the umask).
[[nodiscard]] Result<UniqueFd> open_regular_file_nofollow(const std::filesystem::path& path, int flags,
                                                          mode_t create_mode = 0600);

// Reads a whole trusted file (as open_regular_file_nofollow) of at most
// `max_bytes`; a larger file is refused rather than cut short.
[[nodiscard]] Result<std::string> read_file_trusted(const std::filesystem::path& path, std::size_t max_bytes);

// Reads a whole file, following symbolic links, with no size limit.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace talix::files
