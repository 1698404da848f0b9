// The file layer under the tools' settings files: the guarded read (no
// symbolic link, only a regular file, bounded size), the private creation of
// a missing configuration folder, the compare-and-replace write, the
// read-back verification and the process-wide permission write lock. Any
// thread may call these; atomic_config_write expects the caller to hold the
// write lock.
//
// Lock order: write_lock() is taken before nothing else of the program and
// held only around file work of this module (no other lock is taken under
// it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace talix::runtime_permissions {

// A settings file larger than this is refused: the tools' own files are a
// few kilobytes, and a file we must hold, parse and rewrite is outside input.
inline constexpr std::size_t MAX_CONFIG_BYTES = 4 * 1024 * 1024;

struct RuntimePermissionRead {
    std::string runtime;
    std::filesystem::path config_path;
    std::string detail;
    std::optional<json::Value> settings;
    bool unavailable = false;
};

RuntimePermissionRead unavailable_read(std::string_view runtime, const std::filesystem::path& path,
                                       std::string detail);

// The whole regular file at `path`, or none when nothing is there (a folder
// on the way missing too); a symbolic link or any other kind of file is
// refused. The open itself refuses a link or a non-regular file swapped in
// after the first look.
[[nodiscard]] Result<std::optional<std::string>> read_config_bytes(const std::filesystem::path& path);

// mkdir -p with 0777 less the umask; a folder this call created is then made
// 0700 when the umask left group or others any right. An existing folder's
// mode is never changed.
[[nodiscard]] Result<void> create_private_directory(const std::filesystem::path& folder);

// fsync of a folder, so a rename or a new entry in it survives a crash.
[[nodiscard]] Result<void> sync_directory(const std::filesystem::path& folder);

// Replaces `path` with `bytes` unless the file no longer holds `expected`
// (none: no file). Equal old and new bytes succeed without touching
// anything. Otherwise a staging file ".<name>.talix-<uuid>.tmp" is created
// beside it (exclusive, 0600), written, fsynced, given the target's mode
// bits, compared once more against `expected`, renamed over the target and
// the folder fsynced; a failure removes the staging file.
[[nodiscard]] Result<void> atomic_config_write(const std::filesystem::path& path, std::string_view bytes,
                                               const std::optional<std::string>& expected);

// The staging file name for a target's file name.
std::string staging_file_name(const std::filesystem::path& target);

// Whether `file_name` has the form of a staging file name:
// "." + a name + ".talix-" + a lower-case hyphenated UUID + ".tmp".
bool is_staging_file_name(std::string_view file_name);

// Removes the staging files a process ended mid-write left directly in
// `folder` (regular files of this user named as staging files; nothing
// else, no link, no subfolder). Returns the paths removed; a folder that
// cannot be read yields none. For start-up, before any permission write.
std::vector<std::filesystem::path> remove_stale_staging_files(const std::filesystem::path& folder);

// The process-wide lock of every permission write, both tools.
PoisonableMutex& write_lock();

// For tests only: called inside atomic_config_write after the staging file
// is written and before the second comparison (to play another program
// changing the file meanwhile). Empty by default.
void set_config_write_test_hook(std::function<void()> hook);

}  // namespace talix::runtime_permissions
