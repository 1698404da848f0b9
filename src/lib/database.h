// The shared workspace database and the workspace initialisation that brings
// a workspace to its folder layout and schema. Neither is built yet: the
// initialisation does nothing and there is no database to open. Any thread;
// a connection is used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix {

// Brings the workspace at `root` to the current folders and schema; idempotent.
[[nodiscard]] Result<void> initialize_workspace_at(const std::filesystem::path& root);

// A new connection to <root>/system/talix.db; none while the workspace
// database is not built.
[[nodiscard]] Result<std::optional<storage::Connection>> open_database(const std::filesystem::path& root);

}  // namespace talix
