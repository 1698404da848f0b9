// The workspace's default memory vault, created by the workspace
// initialisation when the workspace has none. The memory vault is not built
// yet, so there is no vault to create and the step succeeds without touching
// the database. Called on the initialisation's thread, over its connection.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory {

[[nodiscard]] Result<void> ensure_default_memory_vault(storage::Connection& db, const std::filesystem::path& root);

}  // namespace talix::memory
