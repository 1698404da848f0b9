// The local side of the vault's files: where a note really lies (its path with
// symbolic links resolved must stay inside the vault folder's real path),
// reading a note without blocking on anything but a regular file, and saving
// a note whole (temporary file, flush, rename, flush of the folder) with the
// old file's mode. Stateless; any thread; blocking on the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::memory::vault {

inline constexpr std::string_view OUTSIDE_ROOT = "Memory file must stay inside the configured vault root.";

// Notes above this size are not read; a vault note is text a person writes.
inline constexpr std::size_t MAX_NOTE_BYTES = 16u << 20;

// The mode of a note that did not exist before its first save: the user's
// alone, as everything in the workspace.
inline constexpr mode_t NEW_NOTE_MODE = 0600;

// The real path of the vault folder, or "Memory vault does not exist: <root>".
[[nodiscard]] Result<std::filesystem::path> real_vault_root(std::string_view root);

// Whether `path` is `root` or lies below it, compared as text at a "/".
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Where the note at `path` (already textually inside the vault) really is:
// its deepest existing ancestor, the note itself when it exists, resolved
// with every symbolic link followed, then the missing rest. Anything that
// resolves outside `real_root`, or an existing entry that cannot be resolved
// (a dangling link), gives OUTSIDE_ROOT.
[[nodiscard]] Result<std::filesystem::path> confined_note_path(const std::filesystem::path& real_root,
                                                               std::string_view path);

// The whole content of a regular file of at most MAX_NOTE_BYTES. The open
// never blocks (a FIFO or device is refused after the open, before any read).
// Errors are the reason alone ("No such file or directory", "not a regular
// file", ...), for the caller's sentence.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

// Creates the missing folders above `real_path` and replaces the file whole,
// keeping the mode of the file it replaces. A folder that cannot be made gives
// the system's error text; a failed write "Unable to write local file at
// <shown path>: <reason>", with the old file untouched.
[[nodiscard]] Result<void> save_note_file(const std::filesystem::path& real_path, std::string_view shown_path,
                                          std::string_view content);

}  // namespace talix::memory::vault
