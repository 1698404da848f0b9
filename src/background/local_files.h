// Files the user chose on this computer: writing one (the folders above it
// are created, then a temporary file beside it is written, flushed and
// renamed over it, so the old content survives a failed write),
// and reading a typed path with a leading "~". Any thread; blocking.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::background {

// Fails with the system's error text alone when a folder cannot be created,
// and with "Unable to write local file at <path>: <system error text>" when
// the file cannot be written.
[[nodiscard]] Result<void> write_local_file(const std::filesystem::path& path, std::string_view bytes);

// The typed path trimmed; "~" alone or followed by "/" or "\\" stands for the
// home folder ($HOME), joined with the rest. Blank: "Choose an Obsidian vault
// path."; no home folder known: "Unable to resolve home directory". Any other
// text comes back unchanged.
[[nodiscard]] Result<std::filesystem::path> expand_user_path(std::string_view text);

}  // namespace talix::background
