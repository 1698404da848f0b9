#include "ondova/export/selection.h"

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::ondova::communications {

namespace {

std::string invalid_selection(std::string_view why) {
    std::string sentence(SELECTION_INVALID_PREFIX);
    sentence.append(why);
    return sentence;
}

}  // namespace

void to_json(json::Ordered& out, const OndovaMemberExportSelection& selection) {
    out = json::Ordered::object();
    out["scoped"] = selection.scoped;
    out["includedMemberIds"] = selection.included_member_ids;
    out["updatedAt"] = json::or_null(selection.updated_at);
}

Result<std::optional<OndovaMemberExportSelection>> load_ondova_member_export_selection(storage::Connection& db) {
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return std::optional<OndovaMemberExportSelection>();
    using Row = std::pair<std::string, std::string>;
    const auto row = TRY(db.query_one(
        "SELECT included_agent_ids_json, updated_at FROM ondova_agent_export_scope WHERE owner_account_ref = ?1 AND "
        "id = 'default'",
        [](const storage::Statement& r) { return Row{r.column_text(0), r.column_text(1)}; },
        authority->owner_account_ref));
    if (!row) return std::optional<OndovaMemberExportSelection>();

    auto parsed = json::parse_strict(row->first);
    if (!parsed) return fail(invalid_selection(parsed.error()));
    if (!parsed->is_array()) return fail(invalid_selection("expected an array of agent ids"));
    OndovaMemberExportSelection selection;
    for (const json::Value& id : *parsed) {
        if (!id.is_string()) return fail(invalid_selection("expected an array of agent ids"));
        selection.included_member_ids.push_back(id.get<std::string>());
    }
    selection.updated_at = row->second;
    selection.scoped = true;
    return std::optional(std::move(selection));
}

Result<OndovaMemberExportSelection> persist_ondova_member_export_selection(storage::Connection& db,
                                                                          const std::set<std::string>& agent_ids) {
    const auto authority = TRY(accounts::authority::active(db));
    OndovaMemberExportSelection selection;
    selection.included_member_ids.assign(agent_ids.begin(), agent_ids.end());  // std::set: byte order
    selection.updated_at = now_rfc3339();
    selection.scoped = true;
    const std::string ids = TRY(json::write_compact(json::Value(selection.included_member_ids)));
    TRY(db.execute(
        "INSERT INTO ondova_agent_export_scope (owner_account_ref, id, included_agent_ids_json, updated_at) "
        "VALUES (?1, 'default', ?2, ?3) ON CONFLICT (owner_account_ref, id) DO UPDATE SET "
        "included_agent_ids_json = excluded.included_agent_ids_json, updated_at = excluded.updated_at",
        authority.owner_account_ref, ids, *selection.updated_at));
    return selection;
}

}  // namespace talix::ondova::communications
