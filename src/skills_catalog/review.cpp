#include "skills_catalog/review.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "skills_catalog/content.h"
#include "skills_catalog/materialize.h"
#include "skills_catalog/records.h"
#include "skills_catalog/schema.h"
#include "storage/sqlite.h"

namespace talix::skills_catalog {
namespace {

struct ReviewTables {
    std::string_view packages, versions, id_column;
};

bool review_hex64(std::string_view digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

Result<void> sync_active_metadata(storage::Connection& db, std::string_view owner, std::string_view kind,
                                  std::string_view id, std::string_view digest) {
    if (kind == "skill") {
        const auto stored = TRY(db.query_one_cached(
            "SELECT manifest_json FROM skill_versions WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3",
            [](const storage::Statement& row) { return row.column_text(0); }, owner, id, digest));
        if (!stored) return fail("Query returned no rows");
        const SkillManifest manifest = TRY(read_skill_manifest(*stored));
        return db.execute_cached("UPDATE skill_packages SET title=?3,description=?4 WHERE owner_account_ref=?1 AND "
                                 "skill_id=?2",
                                 owner, id, manifest.title, manifest.description);
    }
    const auto stored = TRY(db.query_one_cached(
        "SELECT manifest_json FROM rule_versions WHERE owner_account_ref=?1 AND rule_id=?2 AND digest=?3",
        [](const storage::Statement& row) { return row.column_text(0); }, owner, id, digest));
    if (!stored) return fail("Query returned no rows");
    const RuleManifest manifest = TRY(read_rule_manifest(*stored));
    return db.execute_cached(
        "UPDATE rule_sets SET title=?3,source_pointer=?4,priority=?5 WHERE owner_account_ref=?1 AND rule_id=?2", owner,
        id, manifest.title, manifest.source_pointer, manifest.priority);
}

Result<json::Value> review(storage::Connection& db, std::string_view owner, std::string_view kind,
                           std::string_view id, std::string_view digest, std::int64_t expected_revision,
                           bool approve) {
    if (!ident(id) || !review_hex64(digest)) return fail("invalid_review_target");
    ReviewTables tables;
    if (kind == "skill") {
        tables = {"skill_packages", "skill_versions", "skill_id"};
    } else if (kind == "rule") {
        tables = {"rule_sets", "rule_versions", "rule_id"};
    } else {
        return fail("invalid_review_kind");
    }
    const bool skill = kind == "skill";
    const std::string_view decision = approve ? "approved" : "denied";
    {
        auto tx = TRY(DeferredTransaction::begin(db));
        // The table and column names come from the two fixed kinds above.
        const auto revision = TRY(db.query_one(
            fmt::format("SELECT revision FROM {} WHERE owner_account_ref=?1 AND {}=?2", tables.packages,
                        tables.id_column),
            [](const storage::Statement& row) { return row.column_int64(0); }, owner, id));
        if (!revision || *revision != expected_revision) return fail("catalog_revision_conflict");
        TRY(db.execute(fmt::format("UPDATE {} SET state=?4 WHERE owner_account_ref=?1 AND {}=?2 AND digest=?3 AND "
                                   "state='pending'",
                                   tables.versions, tables.id_column),
                       owner, id, digest, decision));
        if (db.changes() != 1) return fail("review_target_not_pending");
        if (approve) {
            TRY(db.execute(fmt::format("UPDATE {} SET active_digest=?3,revision=revision+1{} WHERE "
                                       "owner_account_ref=?1 AND {}=?2",
                                       tables.packages, skill ? ",trust_state='approved'" : "", tables.id_column),
                           owner, id, digest));
            TRY(sync_active_metadata(db, owner, kind, id, digest));
        } else {
            TRY(db.execute(fmt::format("UPDATE {} SET revision=revision+1 WHERE owner_account_ref=?1 AND {}=?2",
                                       tables.packages, tables.id_column),
                           owner, id));
        }
        TRY(receipt(db, owner, "review", id, std::string(digest), "owner", decision));
        TRY(tx.commit());
    }
    json::Value installations = json::Value::array();
    if (skill && approve) installations = TRY(materialize_connected(db, owner, id));
    return json::Value{{"installations", std::move(installations)}, {"reviewed", true}};
}

Result<json::Value> activate(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                             std::string_view digest, std::int64_t expected_revision) {
    {
        auto tx = TRY(DeferredTransaction::begin(db));
        TRY(db.execute_cached(
            "UPDATE skill_packages SET active_digest=?3,revision=revision+1,trust_state='approved' WHERE "
            "owner_account_ref=?1 AND skill_id=?2 AND revision=?4 AND EXISTS(SELECT 1 FROM skill_versions WHERE "
            "owner_account_ref=?1 AND skill_id=?2 AND digest=?3 AND state='approved')",
            owner, skill_id, digest, expected_revision));
        if (db.changes() != 1) return fail("catalog_revision_or_version_conflict");
        TRY(sync_active_metadata(db, owner, "skill", skill_id, digest));
        TRY(receipt(db, owner, "activate", skill_id, std::string(digest), "owner", "approved"));
        TRY(tx.commit());
    }
    auto installations = TRY(materialize_connected(db, owner, skill_id));
    return json::Value{{"activated", true}, {"installations", std::move(installations)}};
}

Result<void> revoke(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                    std::int64_t expected_revision, std::string_view actor) {
    auto tx = TRY(DeferredTransaction::begin(db));
    TRY(db.execute_cached(
        "UPDATE skill_packages SET trust_state='revoked',active_digest=NULL,revision=revision+1 WHERE "
        "owner_account_ref=?1 AND skill_id=?2 AND revision=?3",
        owner, skill_id, expected_revision));
    if (db.changes() != 1) return fail("catalog_revision_conflict");
    TRY(receipt(db, owner, "revoke", skill_id, std::nullopt, actor, REVOKE_DETAIL));
    return tx.commit();
}

Result<json::Value> withdraw(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                             std::int64_t expected_revision, std::string_view actor) {
    TRY(revoke(db, owner, skill_id, expected_revision, actor));
    auto projections = TRY(remove_projections(db, owner, skill_id, actor));
    return json::Value{{"projections", std::move(projections)}, {"state", "withdrawn"}};
}

Result<json::Value> remove_projections(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                       std::string_view actor) {
    struct Installed {
        std::string runtime, machine, target_path;
    };
    // Every row is read before the first removal deletes one.
    const auto rows = TRY(db.query_all_cached(
        "SELECT runtime,machine,target_path FROM skill_installations WHERE owner_account_ref=?1 AND skill_id=?2",
        [](const storage::Statement& row) {
            return Installed{row.column_text(0), row.column_text(1), row.column_text(2)};
        },
        owner, skill_id));
    json::Value out = json::Value::array();
    for (const auto& row : rows) {
        const std::filesystem::path target_path(row.target_path);
        const auto error = [&](std::string text) {
            return json::Value{
                {"error", std::move(text)}, {"machine", row.machine}, {"runtime", row.runtime}, {"state", "error"}};
        };
        if (row.target_path.empty() || !target_path.has_parent_path() || target_path == target_path.root_path()) {
            out.push_back(error("installation_path_invalid"));
            continue;
        }
        const materialize::RuntimeTarget target{row.runtime, row.machine, target_path.parent_path()};
        auto removed = materialize::rollback(db, owner, skill_id, target, actor);
        out.push_back(removed ? std::move(*removed) : error(removed.error()));
    }
    return out;
}

}  // namespace talix::skills_catalog
