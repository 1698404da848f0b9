// Profile fact governance: the owner's suppress and restore decisions are
// node events; the suppressed set is their replay, never stored anywhere.
#include "base/unicode.h"
#include "memory/ledger/store.h"
#include "memory/node/governance.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {

Result<void> MemoryStore::suppress_profile_fact(std::string_view key, bool suppress, std::string_view reason,
                                                std::string_view actor_id, std::string_view agent_id,
                                                const std::optional<std::string>& conversation_id,
                                                std::string_view occurred_at) {
    const std::string normalized_key = node::safe_memory_key(key);
    if (normalized_key.empty() || unicode::scalar_count(unicode::trim_whitespace(reason)) < 3) {
        return fail(std::string(node::FACT_SUPPRESSION_REFUSED));
    }
    const std::string_view event_type = suppress ? node::FACT_SUPPRESSED_EVENT : node::FACT_UNSUPPRESSED_EVENT;
    const std::string event_id =
        fmt::format("{}:{}", event_type,
                    node::stable_id(fmt::format("{}:{}:{}:{}", normalized_key, reason, actor_id, occurred_at)));
    std::string agent = node::safe_memory_key(agent_id);
    if (agent.empty()) agent = "ruvek";
    json::Value payload{{"actorId", node::safe_memory_text(actor_id, 120)},
                        {"actorKind", "user"},
                        {"key", normalized_key},
                        {"reason", node::safe_memory_key(reason)}};
    return append_node_event(event_type, agent, conversation_id, std::nullopt, std::move(payload), "metadata_only",
                             event_id, node::strict_utc_or_now(occurred_at, m_node_clock));
}

Result<std::set<std::string>> MemoryStore::suppressed_profile_fact_keys() {
    struct Row {
        std::string type;
        std::string payload;
    };
    const auto rows = TRY(m_db.query_all(
        "SELECT event_type, payload_json FROM memory_node_events"
        " WHERE event_type IN ('profile.fact.suppressed', 'profile.fact.unsuppressed') ORDER BY sequence ASC",
        [](const storage::Statement& s) -> Result<Row> { return Row{s.column_text(0), s.column_text(1)}; }));
    std::set<std::string> keys;
    for (const auto& row : rows) {
        const json::Value payload = node::stored_payload(row.payload);
        std::string key;
        if (payload.is_object()) {
            if (const auto it = payload.find("key"); it != payload.end() && it->is_string()) {
                key = it->get<std::string>();
            }
        }
        if (row.type == node::FACT_SUPPRESSED_EVENT) {
            keys.insert(std::move(key));
        } else {
            keys.erase(key);
        }
    }
    return keys;
}

}  // namespace talix::memory::ledger
