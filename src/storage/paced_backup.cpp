#include "storage/paced_backup.h"

#include <thread>

#include <sqlite3.h>

namespace talix::storage {

std::expected<void, PacedBackupFailure> paced_backup(sqlite3* source, sqlite3* destination, int pages_per_step,
                                                     std::chrono::milliseconds pause) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (backup == nullptr)
        return std::unexpected(PacedBackupFailure{PacedBackupFailure::Stage::start, sqlite3_errmsg(destination)});
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, pages_per_step);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(pause);
    }
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return std::unexpected(PacedBackupFailure{PacedBackupFailure::Stage::step, sqlite3_errstr(rc)});
    if (finished != SQLITE_OK)
        return std::unexpected(PacedBackupFailure{PacedBackupFailure::Stage::finish, sqlite3_errmsg(destination)});
    return {};
}

}  // namespace talix::storage
