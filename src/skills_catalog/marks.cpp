#include "skills_catalog/marks.h"

#include <array>

#include "common/ids.h"
#include "skills_catalog/content.h"
#include "skills_catalog/materialize.h"
#include "skills_catalog/review.h"
#include "skills_catalog/schema.h"
#include "skills_catalog/sensitivity.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {

Result<json::Value> set_sensitive(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                  bool sensitive, std::string_view actor) {
    if (!ident(skill_id)) return fail("invalid_skill_id");
    const auto bound = TRY(current_sensitivity_digest(db, owner, skill_id));
    if (!bound) return fail("skill_not_found");
    const std::string now = now_rfc3339();
    if (sensitive) {
        TRY(db.execute_cached(
            "INSERT INTO skill_id_sensitivity VALUES (?1,?2,1,?3) ON CONFLICT(owner_account_ref,skill_id) DO UPDATE "
            "SET sensitive=1,updated_at=excluded.updated_at",
            owner, skill_id, now));
        // The per-version row decides before the per-skill one, so an earlier
        // unmark's 0 on the binding version would keep it installable while
        // this reply says it is sensitive: the mark sets that row to 1 too.
        TRY(db.execute_cached(
            "INSERT INTO skill_sensitivity VALUES (?1,?2,?3,1,?4) ON CONFLICT(owner_account_ref,skill_id,digest) DO "
            "UPDATE SET sensitive=1,updated_at=excluded.updated_at",
            owner, skill_id, *bound, now));
    } else {
        TRY(db.execute_cached(
            "INSERT INTO skill_sensitivity VALUES (?1,?2,?3,0,?4) ON CONFLICT(owner_account_ref,skill_id,digest) DO "
            "UPDATE SET sensitive=0,updated_at=excluded.updated_at",
            owner, skill_id, *bound, now));
    }
    TRY(receipt(db, owner, sensitive ? "sensitive.mark" : "sensitive.unmark", skill_id, *bound, actor,
                SENSITIVITY_DETAIL));
    json::Value projections = json::Value::array();
    if (sensitive) projections = TRY(remove_projections(db, owner, skill_id, actor));
    return json::Value{
        {"digest", *bound}, {"id", std::string(skill_id)}, {"projections", std::move(projections)}, {"sensitive", sensitive}};
}

Result<void> grant_local_publisher(storage::Connection& db, std::string_view owner, std::string_view key_id,
                                   std::string_view runtime) {
    TRY(initialize_schema(db));
    static constexpr std::array<std::string_view, 5> RUNTIMES = {"grok", "codex", "claude", "cursor", "dizido"};
    if (std::find(RUNTIMES.begin(), RUNTIMES.end(), runtime) == RUNTIMES.end()) return fail("unsupported_runtime");
    auto scopes_json = db.query_one_cached(
        "SELECT scopes_json FROM vault_agent_keys WHERE owner_account_ref=?1 AND key_id=?2 AND state='active'",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, key_id);
    if (!scopes_json || !*scopes_json) return fail("publisher_key_not_found");
    const auto scopes = TRY(dispatcher::read_text<std::vector<std::string>>(**scopes_json));
    if (std::find(scopes.begin(), scopes.end(), PUBLISH_SCOPE) == scopes.end()) return fail("publisher_scope_missing");
    TRY(db.execute_cached("INSERT OR REPLACE INTO skill_local_publishers VALUES (?1,?2,?3,?4,?5)", owner, key_id,
                          runtime, materialize::THIS_MACHINE, now_rfc3339()));
    return receipt(db, owner, "publisher.grant", key_id, std::nullopt, "owner", runtime);
}

Result<bool> local_publish_authorized(storage::Connection& db, std::string_view owner, std::string_view key_id) {
    const auto found = TRY(db.query_one_cached(
        "SELECT EXISTS(SELECT 1 FROM skill_local_publishers WHERE owner_account_ref=?1 AND key_id=?2 AND machine=?3)",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, key_id, materialize::THIS_MACHINE));
    return found.value_or(0) == 1;
}

}  // namespace talix::skills_catalog
