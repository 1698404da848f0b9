// Local project folders of Velmarr sessions: the check that turns a typed or
// chosen path into the canonical path of an existing folder, and the read of
// a text file inside a project for the coding-agent output parser, which
// refuses anything outside the project. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::velmarr {

// Largest project file read_project_file gives.
inline constexpr std::size_t PROJECT_FILE_LIMIT = 2 * 1024 * 1024;

// Expands "~", "~/…" and "~\…" with the home folder ($HOME, else the
// password database), resolves the path and requires a folder. The path is
// taken exactly as given (no trimming).
[[nodiscard]] Result<std::filesystem::path> validate_project_path(std::string_view path);

// The text of `requested` (absolute, or relative to `project_root`, which
// must be canonical) when its folder and, after links, the file itself lie
// inside the root, it is a regular file of at most PROJECT_FILE_LIMIT bytes
// and its content is UTF-8; nothing otherwise.
[[nodiscard]] std::optional<std::string> read_project_file(const std::filesystem::path& project_root,
                                                           std::string_view requested);

}  // namespace talix::velmarr
