// The pre-migration backup gate of the workspace initialisation: before any
// schema statement runs on an existing workspace database, a verified backup
// of it must be proven. Backups are not built yet: on a new workspace (no
// system/talix.db) there is nothing to back up and the gate passes; an
// existing database is passed through without a backup being taken. Any
// thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace talix::legacy_backup {

// The sentence every failure of the gate begins with.
inline constexpr const char* BACKUP_NOT_PROVEN_PREFIX =
    "workspace_repair_required: pre-migration SQLite backup is not proven; no schema migration was attempted: ";

// Succeeds when <root>/system/talix.db does not exist (nothing to back up) and,
// until backups are built, also when it does. Fails with BACKUP_NOT_PROVEN_PREFIX
// and the cause when the database path cannot be examined or is not a
// regular file.
[[nodiscard]] Result<void> ensure_pre_migration_backup(const std::filesystem::path& root);

}  // namespace talix::legacy_backup
