#include "workspace/projects.h"

#include "storage/sqlite.h"

namespace talix::workspace {

Result<void> upsert_project(storage::Connection& db, const ProjectProfile& project) {
    TRY(db.execute(
        "INSERT INTO projects (id, name, kind, source_path, source_host, remote_path, url, goal_md, logo_ref, "
        "status, owner_account_ref, revision, origin_device_id, source_device_id, tombstone, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, "
        "source_path = excluded.source_path, source_host = excluded.source_host, "
        "remote_path = excluded.remote_path, url = excluded.url, goal_md = excluded.goal_md, "
        "logo_ref = excluded.logo_ref, status = excluded.status, owner_account_ref = excluded.owner_account_ref, "
        "revision = excluded.revision, origin_device_id = excluded.origin_device_id, "
        "source_device_id = excluded.source_device_id, tombstone = 0, updated_at = excluded.updated_at "
        "WHERE projects.owner_account_ref = excluded.owner_account_ref OR projects.owner_account_ref IS NULL",
        project.id, project.name, project.kind, project.source_path, project.source_host, project.remote_path,
        project.url, project.goal_md, project.logo_ref, project.status, project.owner_account_ref, project.revision,
        project.origin_device_id, project.source_device_id, project.updated_at));
    if (db.changes() != 1) return fail(std::string(PROJECT_OWNED_ELSEWHERE));
    return {};
}

Result<void> validate_project_status(std::string_view status) {
    if (status.empty()) return fail("Project status is required.");
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto allowed = [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'; };
    // Every allowed character is one ASCII byte, so bytes count characters here.
    const bool valid = status.size() >= 2 && status.size() <= 41 && lower(status.front()) &&
                       std::ranges::all_of(status.substr(1), allowed);
    if (!valid) return fail("Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes.");
    return {};
}

}  // namespace talix::workspace
