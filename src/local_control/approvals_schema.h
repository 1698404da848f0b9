// The table of sensitivity approval requests (approvals.h), made or brought
// up to date on the caller's connection. Header only: the workspace
// initialisation makes the table with the rest of the schema, so that the
// queue's first use never changes the schema of a started workspace.
#pragma once

#include <string_view>

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::local_control {

inline constexpr std::string_view SENSITIVITY_APPROVAL_TABLE =
    "CREATE TABLE IF NOT EXISTS sensitivity_approval_requests ("
    "request_id TEXT PRIMARY KEY, "
    "owner_account_ref TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "item_id TEXT NOT NULL, "
    "state TEXT NOT NULL, "
    "created_at TEXT NOT NULL, "
    "decided_at TEXT, "
    "requester TEXT NOT NULL DEFAULT 'local-cli', "
    "target_revision INTEGER, "
    "target_digest TEXT)";

// Adds the three later columns to a table made before they existed.
[[nodiscard]] inline Result<void> upgrade_sensitivity_approval_columns(storage::Connection& db) {
    auto count = TRY(db.query_one(
        "SELECT COUNT(*) FROM pragma_table_info('sensitivity_approval_requests') WHERE name='requester'",
        [](const storage::Statement& row) { return row.column_int64(0); }));
    if (count && *count == 1) return {};
    return db.exec(
        "ALTER TABLE sensitivity_approval_requests ADD COLUMN requester TEXT NOT NULL DEFAULT 'local-cli';"
        "ALTER TABLE sensitivity_approval_requests ADD COLUMN target_revision INTEGER;"
        "ALTER TABLE sensitivity_approval_requests ADD COLUMN target_digest TEXT;");
}

// Creates the table when missing and upgrades an older one.
[[nodiscard]] inline Result<void> ensure_sensitivity_approval_table(storage::Connection& db) {
    TRY(db.exec(SENSITIVITY_APPROVAL_TABLE));
    return upgrade_sensitivity_approval_columns(db);
}

}  // namespace talix::local_control
