// The facts that follow a conversation's shown line: read with their
// retirement replayed from the node events, and retired or brought back as
// new revisions of the fact, so the fact's history keeps every step.
#include <map>

#include "base/failpoint.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/node/text_safety.h"

namespace talix::memory::ledger {

Result<std::vector<node::LineFact>> MemoryStore::line_facts(std::string_view agent_id,
                                                            std::string_view conversation_id) {
    struct Row {
        std::string type;
        std::string payload;
    };
    // The conversation's own events and records, each through its index:
    // what a change costs is what this conversation holds, not the account.
    const auto events = TRY(m_db.query_all(
        "SELECT event_type, payload_json FROM memory_node_events"
        " WHERE conversation_id = ?2 AND event_type IN ('profile.fact.retired', 'profile.fact.restored')"
        " AND agent_id = ?1 ORDER BY sequence ASC",
        [](const storage::Statement& s) -> Result<Row> { return Row{s.column_text(0), s.column_text(1)}; },
        agent_id, conversation_id));
    std::map<std::string, bool> retired;
    for (const Row& row : events) {
        const auto memory_id = node::string_member(node::stored_payload(row.payload), "memoryId");
        if (memory_id) retired[*memory_id] = row.type == node::FACT_RETIRED_EVENT;
    }
    const auto records = TRY(m_db.query_all("SELECT " + std::string(RECORD_COLUMNS) +
                                                " FROM memory_records INDEXED BY idx_memory_records_thread"
                                                " WHERE thread_id = ?1 AND tombstone = 0",
                                            row_to_record, conversation_id));
    std::vector<node::LineFact> out;
    for (const types::MemoryRecord& record : records) {
        if (!record.memory_id.starts_with(node::PROFILE_FACT_PREFIX) ||
            record.field_classification != types::MemoryFieldClassification::standard)
            continue;
        if (node::string_member(record.data, "agentId") != std::optional<std::string>(agent_id)) continue;
        const auto conversation = node::string_member(record.data, "sourceConversationId");
        const auto message = node::string_member(record.data, "sourceMessageId");
        const auto key = node::string_member(record.data, "key");
        const auto value = node::string_member(record.data, "value");
        if (conversation != std::optional<std::string>(conversation_id) || !message || message->empty() || !key || !value) continue;
        const bool active = record.assertion_state == types::MemoryAssertionState::active;
        const auto found = retired.find(record.memory_id);
        const bool by_line = !active && record.assertion_state == types::MemoryAssertionState::contradicted &&
                             found != retired.end() && found->second;
        out.push_back({.memory_id = record.memory_id,
                       .key = *key,
                       .value = *value,
                       .conversation_id = *conversation,
                       .source_message_id = *message,
                       .revision = record.revision,
                       .active = active,
                       .retired_by_line = by_line});
    }
    return out;
}

Result<bool> MemoryStore::apply_line_change(const node::LineChange& change, std::string_view agent_id,
                                            std::string_view occurred_at) {
    return with_immediate_transaction([&](storage::Connection& db) -> Result<bool> {
        auto stored = TRY(read_raw(db, change.memory_id));
        if (!stored || stored->revision != change.expected_revision || stored->tombstone ||
            stored->field_classification != types::MemoryFieldClassification::standard)
            return false;
        const auto key = node::string_member(stored->data, "key");
        const auto value = node::string_member(stored->data, "value");
        if (!key || !value) return false;
        // Later than the revision it follows, whatever the clock says.
        auto latest = m_node_clock();
        if (const auto at = node::parse_rfc3339(occurred_at)) latest = std::max(latest, *at);
        if (const auto before = node::parse_rfc3339(stored->updated_at)) latest = std::max(latest, *before);
        const std::string updated_at = node::format_utc_millis(latest);
        types::MemoryRecord record = *stored;
        record.assertion_state =
            change.retire ? types::MemoryAssertionState::contradicted : types::MemoryAssertionState::active;
        record.revision = stored->revision + 1;
        record.correction_of = stored->event_id;
        record.event_id = node::profile_fact_event_id(*key, *value, record.revision);
        record.updated_at = updated_at;
        record.hlc.wall_time = updated_at;
        record.hlc.counter = record.revision;
        record.data["updatedAt"] = updated_at;
        record.content_hash.clear();
        const auto written = TRY(write(std::move(record), stored->revision));
        if (!written.applied) return false;
        const std::string_view type = change.retire ? node::FACT_RETIRED_EVENT : node::FACT_RESTORED_EVENT;
        const std::string_view reason = change.retire ? node::SOURCE_NOT_SHOWN : node::SOURCE_SHOWN_AGAIN;
        json::Value payload{{"key", *key}, {"memoryId", change.memory_id}, {"reason", reason},
                            {"revision", written.record.revision}};
        TRY(append_node_event(type, agent_id, change.conversation_id, std::nullopt, std::move(payload),
                              "metadata_only",
                              fmt::format("{}:{}", type,
                                          node::stable_id(fmt::format("{}:{}", change.memory_id,
                                                                      written.record.revision))),
                              updated_at));
        TALIX_FAILPOINT("node.line_change_written");
        return true;
    });
}

}  // namespace talix::memory::ledger
