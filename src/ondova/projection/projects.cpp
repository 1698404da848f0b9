#include <string>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/unicode.h"
#include "ondova/projection/domains.h"
#include "storage/sqlite.h"

namespace talix::ondova::communications {

namespace {

constexpr std::string_view PROJECT_OWNED_ELSEWHERE =
    "project_account_authority_denied: project id belongs to another account";

// The trimmed member; the sentence naming it when it is not a non-blank string.
Result<std::string> required_trimmed(const json::Value& data, std::string_view name) {
    const auto found = data.find(name);
    if (found != data.end() && found->is_string()) {
        const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail("continuity project requires payload.data." + std::string(name));
}

}  // namespace

Result<void> ensure_projects_table(storage::Connection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, "
        "source_path TEXT, source_host TEXT, remote_path TEXT, url TEXT, goal_md TEXT, logo_ref TEXT, "
        "status TEXT NOT NULL, owner_account_ref TEXT, revision INTEGER NOT NULL DEFAULT 1, origin_device_id TEXT, "
        "source_device_id TEXT, tombstone INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL)");
}

Result<void> project_continuity_project(storage::Connection& db, const ledger::ContinuityEventEnvelope& e) {
    TRY(ensure_projects_table(db));
    const auto authority = TRY(accounts::authority::active(db));
    TRY(accounts::authority::require_account_ref(authority, e.origin.account_ref));
    if (e.payload.entity_id != e.entity_id) return fail("continuity project payload entityId does not match the envelope");
    const json::Value& data = e.payload.data;
    if (!data.is_object()) return fail("continuity project payload data must be an object");
    const std::string project_id = TRY(required_trimmed(data, "projectId"));
    if (project_id != e.entity_id) return fail("continuity project projectId does not match the envelope");
    const std::string title = TRY(required_trimmed(data, "title"));
    const std::string status = TRY(required_trimmed(data, "status"));
    std::optional<std::string> summary;
    if (const auto found = data.find("summary"); found != data.end() && found->is_string()) {
        const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
        if (!trimmed.empty()) summary = std::string(trimmed);
    }

    TRY(db.execute(
        "INSERT INTO projects (id, name, kind, goal_md, status, owner_account_ref, revision, origin_device_id, "
        "source_device_id, tombstone, updated_at) VALUES (?1, ?2, 'project', ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9) "
        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, goal_md = excluded.goal_md, status = excluded.status, "
        "owner_account_ref = excluded.owner_account_ref, revision = excluded.revision, "
        "origin_device_id = excluded.origin_device_id, source_device_id = excluded.source_device_id, "
        "tombstone = excluded.tombstone, updated_at = excluded.updated_at "
        "WHERE (projects.owner_account_ref IS NULL OR projects.owner_account_ref = excluded.owner_account_ref) "
        "AND excluded.revision >= projects.revision",
        project_id, title, summary, status, authority.owner_account_ref, e.revision, e.origin.device_id, e.tombstone,
        e.occurred_at));
    if (db.changes() == 0) {
        const auto owner = TRY(db.query_one("SELECT owner_account_ref FROM projects WHERE id = ?1",
                                            [](const storage::Statement& row) { return row.column_optional_text(0); },
                                            project_id));
        if (owner && *owner && **owner != authority.owner_account_ref) return fail(std::string(PROJECT_OWNED_ELSEWHERE));
    }
    return accounts::authority::assert_unchanged(db, authority);
}

}  // namespace talix::ondova::communications
