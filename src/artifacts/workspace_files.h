// Files read and written on the interface's behalf inside one approved
// folder: the scope (its root and the operations it grants) and the path
// resolution that never leaves the root. The reads and writes themselves are
// ArtifactStore::read_workspace_file and write_workspace_file. No state; any
// thread.
#pragma once

#include <filesystem>
#include <set>
#include <string_view>

#include "base/result.h"

namespace talix::artifacts {

enum class WorkspacePermission {
    Read,
    Write,
};

struct WorkspaceScope {
    std::filesystem::path root{};
    std::set<WorkspacePermission> permissions{};
};

// The canonical root joined with `relative_path` (itself not canonicalised):
// a non-empty relative path of plain names and ".", whose nearest existing
// ancestor, links followed, lies inside the root. Without `allow_missing`
// the target must be an existing regular file.
[[nodiscard]] Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root,
                                                                   std::string_view relative_path, bool allow_missing);

}  // namespace talix::artifacts
