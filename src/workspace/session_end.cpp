#include "workspace/session_end.h"

#include <string>
#include <system_error>

#include "accounts/account_authority.h"
#include "ondova/at_rest/migration.h"
#include "ondova/crypto/os_key_store.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::workspace {

void settle_storage_before_exit(const std::filesystem::path& root) {
    auto db = open_database(root);
    if (!db) return;
    ondova::crypto::OsContinuityKeyStore key_store;
    (void)ondova::crypto::record_continuity_mark_before_exit(*db, key_store, EXIT_CHECKED_CHANGES);

    // The session's memory writes stay in the log while its connections
    // are open, and the process ends without closing them: the next start,
    // which rebuilds the log's index without knowing what was copied, would
    // copy them all again on its first close. So they are copied here and
    // the log emptied; with nothing written since the last copy this writes
    // nothing. A reader still inside a transaction after the short wait
    // leaves the log as it is (copied as far as it could be).
    const auto account = accounts::authority::active(*db);
    if (!account) return;
    const std::filesystem::path memory =
        root / "system" / "memory" / "accounts" / account->owner_account_ref / "talix.db";
    std::error_code missing;
    if (!std::filesystem::is_regular_file(memory, missing)) return;
    auto memory_db = storage::Connection::open(memory.string(), {.mode = storage::OpenMode::ReadWrite});
    if (!memory_db || !memory_db->set_busy_timeout(1000)) return;
    (void)memory_db->query_one("PRAGMA wal_checkpoint(TRUNCATE)",
                               [](const storage::Statement& row) { return row.column_int64(0); });
}

}  // namespace talix::workspace
