#include "skills_catalog/commands/commands.h"

#include "skills_catalog/commands/owner_connection.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/materialize.h"
#include "skills_catalog/reading.h"
#include "skills_catalog/review.h"
#include "skills_catalog/sensitivity.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {
namespace {

Result<json::Value> skills_catalog_snapshot(std::optional<bool> force_import) {
    return catalog_worker([&] { return snapshot_blocking(force_import.value_or(false)); });
}

Result<json::Value> skills_catalog_preview(std::string kind, std::string id, std::string digest) {
    return catalog_worker([&] { return preview_blocking(std::move(kind), std::move(id), std::move(digest)); });
}

Result<json::Value> skills_catalog_review(std::string kind, std::string id, std::string digest,
                                          std::int64_t expected_revision, bool approve) {
    return catalog_worker([&] {
        return review_blocking(std::move(kind), std::move(id), std::move(digest), expected_revision, approve);
    });
}

Result<json::Value> skills_catalog_activate(std::string id, std::string digest, std::int64_t expected_revision) {
    return catalog_worker([&] { return activate_blocking(std::move(id), std::move(digest), expected_revision); });
}

Result<json::Value> skills_catalog_revoke(std::string id, std::int64_t expected_revision) {
    return catalog_worker([&] { return revoke_blocking(std::move(id), expected_revision); });
}

Result<json::Value> skills_catalog_rollback(std::string id, std::string runtime) {
    return catalog_worker([&] { return rollback_blocking(std::move(id), std::move(runtime)); });
}

Result<json::Value> skills_catalog_materialize(std::string id, std::string runtime) {
    return catalog_worker([&] { return materialize_blocking(std::move(id), std::move(runtime)); });
}

Result<json::Value> skills_catalog_grant_local_publisher(std::string key_id, std::string runtime) {
    return catalog_worker([&]() -> Result<json::Value> {
        TRY(grant_blocking(std::move(key_id), std::move(runtime)));
        return json::Value(nullptr);
    });
}

Result<json::Value> skills_catalog_mark_sensitive(std::string id) {
    return catalog_worker([&] { return set_sensitive_blocking(std::move(id), true); });
}

Result<json::Value> skills_catalog_unmark_sensitive(std::string id) {
    return catalog_worker([&] { return set_sensitive_blocking(std::move(id), false); });
}

std::string commands_actor(const std::optional<std::string>& agent) {
    return agent ? "agent:" + *agent : std::string("owner");
}

}  // namespace

Result<json::Value> review_blocking(std::string kind, std::string id, std::string digest,
                                    std::int64_t expected_revision, bool approve) {
    auto catalog = TRY(owner_connection(false));
    return review(catalog.db, catalog.owner, kind, id, digest, expected_revision, approve);
}

Result<json::Value> activate_blocking(std::string id, std::string digest, std::int64_t expected_revision) {
    auto catalog = TRY(owner_connection(false));
    return activate(catalog.db, catalog.owner, id, digest, expected_revision);
}

Result<json::Value> revoke_blocking(std::string id, std::int64_t expected_revision) {
    auto catalog = TRY(owner_connection(false));
    return withdraw(catalog.db, catalog.owner, id, expected_revision, "owner");
}

Result<json::Value> rollback_blocking(std::string id, std::string runtime) {
    auto catalog = TRY(owner_connection(false));
    const auto target = TRY(materialize::RuntimeTarget::discover(runtime));
    return materialize::rollback(catalog.db, catalog.owner, id, target, "owner");
}

Result<json::Value> materialize_blocking(std::string id, std::string runtime) {
    auto catalog = TRY(owner_connection(false));
    const auto target = TRY(materialize::RuntimeTarget::discover(runtime));
    return materialize::materialize(catalog.db, catalog.owner, id, target);
}

Result<json::Value> set_sensitive_blocking(std::string id, bool sensitive) {
    auto catalog = TRY(owner_connection(false));
    return set_sensitive(catalog.db, catalog.owner, id, sensitive, "owner");
}

Result<void> grant_blocking(std::string key_id, std::string runtime) {
    auto catalog = TRY(owner_connection(false));
    return grant_local_publisher(catalog.db, catalog.owner, key_id, runtime);
}

Result<json::Value> local_withdraw(std::string_view skill_id, const std::optional<std::string>& agent) {
    const std::string actor = commands_actor(agent);
    auto catalog = TRY(owner_connection(false));
    // Read and revocation are two steps: a change in between makes the
    // revocation's revision guard fail.
    auto revision = catalog.db.query_one_cached(
        "SELECT revision FROM skill_packages WHERE owner_account_ref=?1 AND skill_id=?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, catalog.owner, skill_id);
    if (!revision || !*revision) return fail("skill_not_found");
    return withdraw(catalog.db, catalog.owner, skill_id, **revision, actor);
}

Result<json::Value> local_set_sensitive(std::string_view skill_id, bool sensitive,
                                        const std::optional<std::string>& agent) {
    const std::string actor = commands_actor(agent);
    auto catalog = TRY(owner_connection(false));
    return set_sensitive(catalog.db, catalog.owner, skill_id, sensitive, actor);
}

Result<std::optional<std::string>> local_current_sensitivity_digest(std::string_view skill_id) {
    auto catalog = TRY(owner_connection(false));
    return current_sensitivity_digest(catalog.db, catalog.owner, skill_id);
}

Result<json::Value> snapshot_blocking(bool force_import) {
    auto catalog = TRY(owner_connection(force_import));
    return list(catalog.db, catalog.owner);
}

Result<json::Value> preview_blocking(std::string kind, std::string id, std::string digest) {
    auto catalog = TRY(owner_connection(false));
    return preview(catalog.db, catalog.owner, kind, id, digest);
}

dispatcher::CommandTable command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::optional_arg;
    dispatcher::CommandTable table;
    table.push_back(command<&skills_catalog_snapshot>("skills_catalog_snapshot", on_blocking_pool,
                                                      optional_arg<bool>("forceImport")));
    table.push_back(command<&skills_catalog_preview>("skills_catalog_preview", on_blocking_pool,
                                                     arg<std::string>("kind"), arg<std::string>("id"),
                                                     arg<std::string>("digest")));
    table.push_back(command<&skills_catalog_review>(
        "skills_catalog_review", on_blocking_pool, arg<std::string>("kind"), arg<std::string>("id"),
        arg<std::string>("digest"), arg<std::int64_t>("expectedRevision"), arg<bool>("approve")));
    table.push_back(command<&skills_catalog_activate>("skills_catalog_activate", on_blocking_pool,
                                                      arg<std::string>("id"), arg<std::string>("digest"),
                                                      arg<std::int64_t>("expectedRevision")));
    table.push_back(command<&skills_catalog_revoke>("skills_catalog_revoke", on_blocking_pool,
                                                    arg<std::string>("id"), arg<std::int64_t>("expectedRevision")));
    table.push_back(command<&skills_catalog_revoke>("skills_catalog_withdraw", on_blocking_pool,
                                                    arg<std::string>("id"), arg<std::int64_t>("expectedRevision")));
    table.push_back(command<&skills_catalog_rollback>("skills_catalog_rollback", on_blocking_pool,
                                                      arg<std::string>("id"), arg<std::string>("runtime")));
    table.push_back(command<&skills_catalog_materialize>("skills_catalog_materialize", on_blocking_pool,
                                                         arg<std::string>("id"), arg<std::string>("runtime")));
    table.push_back(command<&skills_catalog_grant_local_publisher>("skills_catalog_grant_local_publisher",
                                                                   on_blocking_pool, arg<std::string>("keyId"),
                                                                   arg<std::string>("runtime")));
    table.push_back(command<&skills_catalog_mark_sensitive>("skills_catalog_mark_sensitive", on_blocking_pool,
                                                            arg<std::string>("id")));
    table.push_back(command<&skills_catalog_unmark_sensitive>("skills_catalog_unmark_sensitive", on_blocking_pool,
                                                              arg<std::string>("id")));
    return table;
}

}  // namespace talix::skills_catalog
