// The interface's bridges to the desktop: a web page in the default browser
// (http and https only) and a workspace file or folder opened, or shown in
// its folder, through `xdg-open` started by the clean host launcher. Paths
// are confined to the workspace by their canonical form. Nothing here waits
// for the program it starts. Any thread; the commands run on the blocking
// pool, since each initialises the workspace.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::background {

inline constexpr std::string_view URL_SCHEME_REFUSED = "External URL must use http or https.";

// Checks the trimmed text is an absolute http or https URL and hands it,
// as typed, to the shell's opener.
[[nodiscard]] Result<void> open_external_url(std::string_view url);

// Starts `xdg-open` on the path, or on its folder when revealing.
[[nodiscard]] Result<void> launch_local_path(const std::filesystem::path& path, bool reveal);

// {"action", "ok", "path"} for a path inside the workspace.
[[nodiscard]] Result<json::Ordered> open_local_path(std::string_view path);
[[nodiscard]] Result<json::Ordered> reveal_local_path(std::string_view path);

// open_external_url, open_local_path, reveal_local_path.
[[nodiscard]] dispatcher::CommandTable desktop_open_command_table();

}  // namespace talix::background
