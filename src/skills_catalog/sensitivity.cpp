#include "skills_catalog/sensitivity.h"

#include "storage/sqlite.h"

namespace talix::skills_catalog {

bool claims_sensitive(const json::Value& review_evidence) {
    if (!review_evidence.is_object()) return false;
    const auto found = review_evidence.find("sensitive");
    return found != review_evidence.end() && found->is_boolean() && found->get<bool>();
}

Result<bool> id_marked_sensitive(storage::Connection& db, std::string_view owner, std::string_view skill_id) {
    const auto mark = TRY(db.query_one_cached(
        "SELECT sensitive FROM skill_id_sensitivity WHERE owner_account_ref=?1 AND skill_id=?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, skill_id));
    return mark.has_value() && *mark == 1;
}

Result<bool> is_sensitive(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                          std::string_view digest, const json::Value& manifest) {
    const auto mark = TRY(db.query_one_cached(
        "SELECT sensitive FROM skill_sensitivity WHERE owner_account_ref=?1 AND skill_id=?2 AND digest=?3",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, skill_id, digest));
    if (mark) return *mark == 1;
    if (TRY(id_marked_sensitive(db, owner, skill_id))) return true;
    if (!manifest.is_object()) return false;
    const auto evidence = manifest.find("reviewEvidence");
    if (evidence == manifest.end() || !evidence->is_object()) return false;
    const auto sensitive = evidence->find("sensitive");
    return sensitive != evidence->end() && sensitive->is_boolean() && sensitive->get<bool>();
}

Result<std::optional<std::string>> current_sensitivity_digest(storage::Connection& db, std::string_view owner,
                                                              std::string_view skill_id) {
    const auto found = TRY(db.query_one_cached(
        "SELECT COALESCE(p.active_digest,(SELECT v.digest FROM skill_versions v WHERE "
        "v.owner_account_ref=p.owner_account_ref AND v.skill_id=p.skill_id ORDER BY v.created_at DESC LIMIT 1)) "
        "FROM skill_packages p WHERE p.owner_account_ref=?1 AND p.skill_id=?2",
        [](const storage::Statement& row) { return row.column_optional_text(0); }, owner, skill_id));
    if (!found) return std::optional<std::string>{};
    return *found;
}

}  // namespace talix::skills_catalog
