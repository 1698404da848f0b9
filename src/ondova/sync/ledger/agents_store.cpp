#include <algorithm>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/sync/ledger/columns.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova::ledger {

namespace authority = accounts::authority;
using identity::OndovaExportReceipt;
using identity::OndovaImportedAgent;

Result<std::vector<OndovaImportedAgent>> load_ondova_imported_agents(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaImportedAgent>{};
    return db.query_all(
        "SELECT id, slug, name, runtime, role, profile_json, context_md, personality_md, runtime_json, "
        "receipts_json, source_device_id, updated_at FROM ondova_imported_agents WHERE owner_account_ref = ?1 "
        "ORDER BY name ASC",
        [](const storage::Statement& row) -> Result<OndovaImportedAgent> {
            OndovaImportedAgent agent;
            agent.id = TRY(columns::text(row, 0));
            agent.slug = TRY(columns::text(row, 1));
            agent.name = TRY(columns::text(row, 2));
            agent.runtime = TRY(columns::text(row, 3));
            agent.role = TRY(columns::text(row, 4));
            agent.profile = parse_json_value(TRY(columns::text(row, 5)));
            agent.context_md = TRY(columns::text(row, 6));
            agent.personality_md = TRY(columns::text(row, 7));
            agent.runtime_state = parse_json_value(TRY(columns::text(row, 8)));
            agent.receipts = parse_json_vec(TRY(columns::text(row, 9)));
            agent.source_device_id = columns::optional_text(row, 10);
            agent.updated_at = TRY(columns::text(row, 11));
            return agent;
        },
        active->owner_account_ref);
}

Result<std::vector<OndovaExportReceipt>> load_ondova_export_receipts(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaExportReceipt>{};
    return db.query_all(
        "SELECT id, export_root, file_count, agent_count, memory_event_count, redaction_policy, manifest_json, "
        "created_at FROM ondova_export_receipts WHERE owner_account_ref = ?1 ORDER BY created_at DESC, rowid DESC "
        "LIMIT 20",
        [](const storage::Statement& row) -> Result<OndovaExportReceipt> {
            OndovaExportReceipt receipt;
            receipt.id = TRY(columns::text(row, 0));
            receipt.export_root = TRY(columns::text(row, 1));
            receipt.file_count = TRY(columns::int64(row, 2));
            receipt.agent_count = TRY(columns::int64(row, 3));
            receipt.memory_event_count = TRY(columns::int64(row, 4));
            receipt.redaction_policy = TRY(columns::text(row, 5));
            receipt.manifest = parse_json_value(TRY(columns::text(row, 6)));
            receipt.created_at = TRY(columns::text(row, 7));
            return receipt;
        },
        active->owner_account_ref);
}

Result<void> insert_ondova_export_receipt(storage::Connection& db, const OndovaExportReceipt& receipt) {
    const auto active = TRY(authority::active(db));
    const std::string manifest = TRY(columns::compact(receipt.manifest));
    return db.execute(
        "INSERT INTO ondova_export_receipts (owner_account_ref, id, export_root, file_count, agent_count, "
        "memory_event_count, redaction_policy, manifest_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        active.owner_account_ref, receipt.id, receipt.export_root, receipt.file_count, receipt.agent_count,
        receipt.memory_event_count, receipt.redaction_policy, manifest, receipt.created_at);
}

Result<void> upsert_ondova_imported_agent(storage::Connection& db, std::string_view owner_account_ref,
                                          const OndovaImportedAgent& agent) {
    const std::string profile = TRY(columns::compact(agent.profile));
    const std::string runtime_state = TRY(columns::compact(agent.runtime_state));
    json::Value receipts = json::Value::array();
    for (const auto& receipt : agent.receipts) receipts.push_back(receipt);
    const std::string receipts_text = TRY(columns::compact(receipts));
    return db.execute(
        "INSERT INTO ondova_imported_agents (owner_account_ref, id, slug, name, runtime, role, profile_json, "
        "context_md, personality_md, runtime_json, receipts_json, source_device_id, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(owner_account_ref, id) DO UPDATE "
        "SET slug = excluded.slug, name = excluded.name, runtime = excluded.runtime, role = excluded.role, "
        "profile_json = excluded.profile_json, context_md = excluded.context_md, "
        "personality_md = excluded.personality_md, runtime_json = excluded.runtime_json, "
        "receipts_json = excluded.receipts_json, source_device_id = excluded.source_device_id, "
        "updated_at = excluded.updated_at",
        owner_account_ref, agent.id, agent.slug, agent.name, agent.runtime, agent.role, profile, agent.context_md,
        agent.personality_md, runtime_state, receipts_text, agent.source_device_id, agent.updated_at);
}

std::vector<OndovaImportedAgent> narrow_to_export_selection(const std::vector<OndovaImportedAgent>& agents,
                                                            const std::vector<std::string>& included_ids) {
    std::vector<OndovaImportedAgent> kept;
    for (const auto& agent : agents) {
        if (std::find(included_ids.begin(), included_ids.end(), agent.id) != included_ids.end()) kept.push_back(agent);
    }
    return kept;
}

std::set<std::string> imported_agent_ids(const std::vector<OndovaImportedAgent>& agents) {
    std::set<std::string> ids;
    for (const auto& agent : agents) ids.insert(agent.id);
    return ids;
}

}  // namespace talix::ondova::ledger
