#include "workspace/default_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::workspace {
namespace {

constexpr std::array<DefaultActionTemplate, 3> ACTION_TEMPLATES = {{
    {"action-stack-health", "Check Stack Health", "stack", "all machines", "read-only", "low", true},
    {"action-ssh-status", "Machine Status Check", "machine", "selected machine", "read-only", "low", true},
    {"action-file-index", "Sync File Index", "files", "TALIX_OS/files", "read-only", "low", true},
}};

constexpr std::array<DemoSeedRecord, 9> DEMO_RECORDS = {{
    {"machines", "machine-windows-control"},
    {"machines", "machine-ubuntu-desktop"},
    {"machines", "machine-ubuntu-server"},
    {"agents", "agent-hermes"},
    {"agents", "agent-openclaw"},
    {"agents", "agent-agent-zero"},
    {"agents", "agent-codex"},
    {"projects", "project-ondova"},
    {"projects", "project-corvantis-web"},
}};

}  // namespace

std::span<const DefaultActionTemplate> default_action_templates() { return ACTION_TEMPLATES; }

std::span<const DemoSeedRecord> demo_seed_records() { return DEMO_RECORDS; }

Result<void> seed_action_defaults(storage::Connection& db) {
    const std::optional<std::int64_t> count = TRY(db.query_one(
        "SELECT COUNT(*) FROM actions", [](const storage::Statement& row) { return row.column_int64(0); }));
    if (count.value_or(0) != 0) return {};

    const std::string created_at = now_rfc3339();
    for (const DefaultActionTemplate& action : ACTION_TEMPLATES) {
        TRY(db.execute("INSERT OR IGNORE INTO actions (id, name, scope, target, mode, risk, requires_confirmation, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       action.id, action.name, action.scope, action.target, action.mode, action.risk,
                       std::int64_t{action.requires_confirmation ? 1 : 0}, created_at));
    }
    return {};
}

Result<void> remove_demo_seed_records(storage::Connection& db) {
    for (const DemoSeedRecord& record : DEMO_RECORDS) {
        // The table name comes from the fixed list above, never from input.
        TRY(db.execute("DELETE FROM " + std::string(record.table) + " WHERE id = ?1", record.id));
    }
    return {};
}

}  // namespace talix::workspace
