// Agent memory shares: the owner's changes with an optimistic revision, the
// read of one share, the gate of agent access and the record test.
#include "memory/ledger/shares.h"

#include <algorithm>

#include "memory/hooks/continuity_event.h"
#include "memory/ledger/canonical.h"
#include "memory/ledger/normalize.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/ledger/writes.h"
#include "memory/types/rules.h"

namespace talix::memory::ledger {
namespace {

Result<std::optional<types::AgentMemoryShare>> read_share(storage::Connection& db, std::string_view agent_id) {
    TRY(hooks::validate_continuity_id("share.agentId", agent_id));
    return db.query_one(
        "SELECT agent_id, sharing_enabled, scopes_json, policy_revision, updated_by_principal_id,"
        " updated_by_device_id, updated_at FROM memory_agent_shares WHERE agent_id = ?1",
        [](const storage::Statement& s) -> Result<types::AgentMemoryShare> {
            auto scopes = parse_json<std::vector<std::string>>(s.column_text(2));
            if (!scopes) return to_sql_error(scopes.error());
            return types::AgentMemoryShare{.agent_id = s.column_text(0),
                                           .sharing_enabled = s.column_int64(1) != 0,
                                           .scopes = std::move(*scopes),
                                           .policy_revision = s.column_int64(3),
                                           .updated_by_principal_id = s.column_text(4),
                                           .updated_by_device_id = s.column_text(5),
                                           .updated_at = s.column_text(6)};
        },
        agent_id);
}

}  // namespace

bool share_allows_record(const types::AgentMemoryShare& share, const types::MemoryRecord& record) {
    if (!share.sharing_enabled || record.field_classification != types::MemoryFieldClassification::standard) {
        return false;
    }
    std::vector<std::string> candidates = {"kind:" + std::string(types::to_text(record.kind)),
                                           "memory:" + record.memory_id};
    if (record.project_id) candidates.push_back("project:" + *record.project_id);
    return std::ranges::any_of(share.scopes, [&](const std::string& scope) {
        return scope == "all" || std::ranges::find(candidates, scope) != candidates.end();
    });
}

Result<std::optional<types::AgentMemoryShare>> MemoryStore::read_agent_share_for(std::string_view agent_id) {
    return read_share(m_db, agent_id);
}

Result<types::AgentMemoryShare> MemoryStore::authorized_share(
    const std::optional<types::MemoryAuthenticatedPrincipal>& principal) {
    const auto agent = TRY(require_agent_principal(principal));
    auto share = TRY(read_share(m_db, agent.agent_id));
    if (!share) return fail("memory access denied: agent share is missing");
    if (!share->sharing_enabled) return fail("memory access denied: agent share is disabled");
    return std::move(*share);
}

Result<types::AgentMemoryShare> MemoryStore::set_agent_share_for(
    std::string_view agent_id, const std::optional<types::MemoryAuthenticatedPrincipal>& principal,
    const types::MemoryPolicyMutationRequest& request, std::string_view updated_at) {
    const auto owner = TRY(require_owner_principal(principal));
    TRY(hooks::validate_continuity_id("share.agentId", agent_id));
    TRY(types::parse_strict_utc_timestamp("share.updatedAt", updated_at));
    if (request.expected_revision < 0) return fail("memory policy expectedRevision cannot be negative");
    std::vector<std::string> scopes;
    if (request.sharing_enabled) scopes = TRY(normalize_policy_scopes(request.scopes));
    const std::string scopes_json = TRY(encode_json(scopes));

    return with_immediate_transaction([&](storage::Connection& db) -> Result<types::AgentMemoryShare> {
        const auto current = TRY(read_share(db, agent_id));
        const std::int64_t current_revision = current ? current->policy_revision : 0;
        if (request.expected_revision != current_revision) {
            return fail("memory policy revision mismatch: expected " + std::to_string(request.expected_revision) +
                        ", current " + std::to_string(current_revision));
        }
        const std::int64_t next_revision = current_revision + 1;
        if (!current) {
            TRY(db.execute(
                "INSERT INTO memory_agent_shares (agent_id, sharing_enabled, scopes_json, updated_at,"
                " policy_revision, updated_by_principal_id, updated_by_device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                agent_id, request.sharing_enabled, scopes_json, updated_at, next_revision, owner.principal_id,
                owner.device_id));
        } else {
            TRY(db.execute(
                "UPDATE memory_agent_shares SET sharing_enabled = ?2, scopes_json = ?3, updated_at = ?4,"
                " policy_revision = ?5, updated_by_principal_id = ?6, updated_by_device_id = ?7"
                " WHERE agent_id = ?1 AND policy_revision = ?8",
                agent_id, request.sharing_enabled, scopes_json, updated_at, next_revision, owner.principal_id,
                owner.device_id, request.expected_revision));
        }
        if (db.changes() != 1) return fail("memory policy changed concurrently");
        auto stored = TRY(read_share(db, agent_id));
        if (!stored) return fail("updated memory policy was not found");
        const std::string input_hash = TRY(hash_json(dispatcher::to_plain(request)));
        const std::string output_hash = TRY(hash_json(dispatcher::to_plain(*stored)));
        TRY(write_receipt(db, {.action = std::string(types::receipt_action::policy_update),
                               .status = std::string(types::receipt_status::accepted),
                               .target_id = std::string(agent_id),
                               .input_hash = input_hash,
                               .output_hash = output_hash,
                               .proof = {{"policyRevision", next_revision},
                                         {"sharingEnabled", request.sharing_enabled},
                                         {"updatedByPrincipalId", owner.principal_id},
                                         {"updatedByDeviceId", owner.device_id}},
                               .created_at = std::string(updated_at)}));
        return std::move(*stored);
    });
}

}  // namespace talix::memory::ledger
