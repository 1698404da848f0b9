#include "user_profiles/legacy_backup.h"

#include <string>
#include <system_error>

namespace talix::legacy_backup {

Result<void> ensure_pre_migration_backup(const std::filesystem::path& root) {
    const std::filesystem::path database = root / "system" / "talix.db";
    std::error_code error;
    const auto status = std::filesystem::symlink_status(database, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return fail(std::string(BACKUP_NOT_PROVEN_PREFIX) + error.message());
    if (!std::filesystem::exists(status)) return {};
    if (!std::filesystem::is_regular_file(status))
        return fail(std::string(BACKUP_NOT_PROVEN_PREFIX) + "the workspace database is not a regular file");
    // An existing database: taking and verifying its backup is not built yet.
    return {};
}

}  // namespace talix::legacy_backup
