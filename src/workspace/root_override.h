// The one reading of TALIX_OS_WORKSPACE_ROOT shared by everything that asks
// where the workspace is (the workspace root itself, the account transfer
// preview), so they never disagree about which folder is meant. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace talix::workspace {

// TALIX_OS_WORKSPACE_ROOT trimmed of white space when it is valid UTF-8 and
// not blank; none otherwise, so a blank value counts as unset.
[[nodiscard]] std::optional<std::filesystem::path> workspace_root_override();

}  // namespace talix::workspace
