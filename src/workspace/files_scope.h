// The account's own files area, `files/accounts/<owner account reference>`
// of the workspace, as the scope of guarded file reads and writes. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "artifacts/workspace_files.h"
#include "base/result.h"

namespace talix::workspace {

// Creates the account's folder (with its missing parents) and returns a
// scope rooted there granting Read, and Write too when `writable`.
[[nodiscard]] Result<artifacts::WorkspaceScope> files_workspace_scope(const std::filesystem::path& workspace_root,
                                                                      std::string_view owner_account_ref,
                                                                      bool writable);

}  // namespace talix::workspace
