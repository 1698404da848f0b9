#include "workspace/core_schema.h"

#include <array>

#include "storage/sqlite.h"

namespace talix::workspace {
namespace {

// All times are RFC 3339 UTC text, flags are integers 0 or 1, and *_json
// columns hold JSON text. Changing a statement here does not change a table
// that already exists: add the column with ensure_column as well.
constexpr std::array<CoreTable, 15> CORE_TABLES{{
    {"machines",
     "CREATE TABLE IF NOT EXISTS machines ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL, "
     "role TEXT NOT NULL, "
     "os TEXT NOT NULL, "
     "kind TEXT NOT NULL DEFAULT 'ssh', "
     "ssh_host TEXT, "
     "sudo_credential_id TEXT, "
     "sudo_access INTEGER NOT NULL DEFAULT 0, "
     "tags_json TEXT NOT NULL, "
     "status TEXT NOT NULL, "
     "updated_at TEXT NOT NULL)"},
    {"agents",
     "CREATE TABLE IF NOT EXISTS agents ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL, "
     "runtime TEXT NOT NULL, "
     "host_id TEXT, "
     "role TEXT NOT NULL, "
     "soul_path TEXT, "
     "working_directory TEXT, "
     "message_command TEXT, "
     "risk TEXT NOT NULL, "
     "status TEXT NOT NULL, "
     "updated_at TEXT NOT NULL)"},
    {"projects",
     "CREATE TABLE IF NOT EXISTS projects ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL, "
     "kind TEXT NOT NULL, "
     "source_path TEXT, "
     "source_host TEXT, "
     "remote_path TEXT, "
     "url TEXT, "
     "goal_md TEXT, "
     "logo_ref TEXT, "
     "status TEXT NOT NULL, "
     "owner_account_ref TEXT, "
     "revision INTEGER NOT NULL DEFAULT 1, "
     "origin_device_id TEXT, "
     "source_device_id TEXT, "
     "tombstone INTEGER NOT NULL DEFAULT 0, "
     "updated_at TEXT NOT NULL)"},
    {"dashboards",
     "CREATE TABLE IF NOT EXISTS dashboards ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL, "
     "runtime TEXT NOT NULL, "
     "host_id TEXT, "
     "url TEXT NOT NULL, "
     "route_mode TEXT NOT NULL, "
     "source TEXT NOT NULL, "
     "status TEXT NOT NULL, "
     "updated_at TEXT NOT NULL)"},
    {"actions",
     "CREATE TABLE IF NOT EXISTS actions ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL, "
     "scope TEXT NOT NULL, "
     "target TEXT NOT NULL, "
     "mode TEXT NOT NULL, "
     "risk TEXT NOT NULL, "
     "requires_confirmation INTEGER NOT NULL, "
     "created_at TEXT NOT NULL)"},
    {"receipts",
     "CREATE TABLE IF NOT EXISTS receipts ("
     "id TEXT PRIMARY KEY, "
     "timestamp TEXT NOT NULL, "
     "action TEXT NOT NULL, "
     "target TEXT NOT NULL, "
     "result TEXT NOT NULL, "
     "proof TEXT NOT NULL)"},
    {"account_state",
     "CREATE TABLE IF NOT EXISTS account_state ("
     "id TEXT PRIMARY KEY, "
     "status TEXT NOT NULL, "
     "account_id INTEGER, "
     "email TEXT, "
     "display_name TEXT, "
     "access_source TEXT, "
     "session_credential_id TEXT, "
     "message TEXT NOT NULL, "
     "signed_in INTEGER NOT NULL, "
     "updated_at TEXT NOT NULL)"},
    {"provider_state",
     "CREATE TABLE IF NOT EXISTS provider_state ("
     "id TEXT NOT NULL CHECK (id = 'default'), "
     "configured INTEGER NOT NULL, "
     "provider TEXT NOT NULL, "
     "method TEXT NOT NULL, "
     "owner_account_id INTEGER NOT NULL "
     "CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), "
     "credential_ref TEXT, "
     "oauth_auth_url TEXT, "
     "oauth_redirect_uri TEXT, "
     "oauth_scopes_json TEXT NOT NULL DEFAULT '[]', "
     "oauth_error TEXT, "
     "status TEXT NOT NULL, "
     "assistant_available INTEGER NOT NULL, "
     "state_revision INTEGER NOT NULL "
     "CHECK (typeof(state_revision) = 'integer' AND state_revision > 0), "
     "updated_at TEXT NOT NULL, "
     "PRIMARY KEY (owner_account_id, id))"},
    {"provider_state_quarantine",
     "CREATE TABLE IF NOT EXISTS provider_state_quarantine ("
     "source_key TEXT PRIMARY KEY, "
     "legacy_id TEXT NOT NULL, "
     "owner_account_id INTEGER, "
     "provider TEXT NOT NULL, "
     "method TEXT NOT NULL, "
     "credential_ref TEXT, "
     "status TEXT NOT NULL, "
     "source_updated_at TEXT NOT NULL, "
     "reason TEXT NOT NULL, "
     "quarantined_at TEXT NOT NULL)"},
    {"provider_cleanup_status",
     "CREATE TABLE IF NOT EXISTS provider_cleanup_status ("
     "owner_account_id INTEGER NOT NULL "
     "CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), "
     "credential_ref TEXT NOT NULL, "
     "provider TEXT NOT NULL, "
     "status TEXT NOT NULL CHECK (status IN ('pending', 'cleaned', 'cleanup_failed')), "
     "detail TEXT NOT NULL, "
     "updated_at TEXT NOT NULL, "
     "PRIMARY KEY (owner_account_id, credential_ref))"},
    {"account_session_cleanup_status",
     "CREATE TABLE IF NOT EXISTS account_session_cleanup_status ("
     "owner_account_id INTEGER NOT NULL "
     "CHECK (typeof(owner_account_id) = 'integer' AND owner_account_id > 0), "
     "cleanup_ref TEXT NOT NULL, "
     "status TEXT NOT NULL CHECK (status IN ('prepared', 'pending', 'cleaned', 'cleanup_failed')), "
     "reason TEXT NOT NULL, "
     "detail TEXT NOT NULL, "
     "attempt_count INTEGER NOT NULL "
     "CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0), "
     "updated_at TEXT NOT NULL, "
     "PRIMARY KEY (owner_account_id, cleanup_ref))"},
    {"unbound_account_session_cleanup_status",
     "CREATE TABLE IF NOT EXISTS unbound_account_session_cleanup_status ("
     "cleanup_ref TEXT PRIMARY KEY, "
     "status TEXT NOT NULL CHECK (status IN ('pending', 'cleaned', 'cleanup_failed')), "
     "detail TEXT NOT NULL, "
     "attempt_count INTEGER NOT NULL "
     "CHECK (typeof(attempt_count) = 'integer' AND attempt_count > 0), "
     "updated_at TEXT NOT NULL)"},
    {"memory_vault",
     "CREATE TABLE IF NOT EXISTS memory_vault ("
     "id TEXT PRIMARY KEY, "
     "name TEXT NOT NULL DEFAULT 'TALIX Vault', "
     "connector_kind TEXT NOT NULL DEFAULT 'local_folder', "
     "machine_id TEXT, "
     "root_path TEXT NOT NULL, "
     "status TEXT NOT NULL, "
     "note_count INTEGER NOT NULL, "
     "link_count INTEGER NOT NULL, "
     "manifest_path TEXT, "
     "updated_at TEXT NOT NULL, "
     "skipped_note_count INTEGER NOT NULL DEFAULT 0, "
     "skipped_notes_json TEXT NOT NULL DEFAULT '[]')"},
    {"memory_notes",
     "CREATE TABLE IF NOT EXISTS memory_notes ("
     "id TEXT PRIMARY KEY, "
     "title TEXT NOT NULL, "
     "path TEXT NOT NULL, "
     "relative_path TEXT NOT NULL DEFAULT '', "
     "hash TEXT NOT NULL DEFAULT '', "
     "tags_json TEXT NOT NULL, "
     "links_json TEXT NOT NULL, "
     "backlinks_json TEXT NOT NULL DEFAULT '[]', "
     "frontmatter_json TEXT NOT NULL DEFAULT '[]', "
     "attachments_json TEXT NOT NULL DEFAULT '[]', "
     "project_refs_json TEXT NOT NULL DEFAULT '[]', "
     "agent_refs_json TEXT NOT NULL DEFAULT '[]', "
     "source TEXT NOT NULL, "
     "updated_at TEXT NOT NULL)"},
    {"memory_agent_links",
     "CREATE TABLE IF NOT EXISTS memory_agent_links ("
     "agent_id TEXT PRIMARY KEY, "
     "enabled INTEGER NOT NULL, "
     "access_mode TEXT NOT NULL DEFAULT 'shared_mesh', "
     "scopes_json TEXT NOT NULL DEFAULT '[]', "
     "updated_at TEXT NOT NULL)"},
}};

}  // namespace

std::span<const CoreTable> core_tables() { return CORE_TABLES; }

Result<void> create_core_tables(storage::Connection& db) {
    for (const CoreTable& table : CORE_TABLES) TRY(db.exec(table.create_sql));
    return {};
}

}  // namespace talix::workspace
