#include "ruvek/store/history_repair.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "ruvek/store/text.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

struct Quarantine {
    std::string message_id;
    std::string sealed;
    std::string reason;
};

struct PayloadUpdate {
    std::string message_id;
    std::string sealed;
};

struct Synthetic {
    std::string message_id;
    std::string tool_message_id;
    std::string conversation_id;
    std::string run_id;
    std::string created_at;
    std::int64_t provider_order = 0;
    std::string provider_call_id;
    std::string sealed;
};

struct ToolRow {
    std::string message_id;
    std::string conversation_id;
    std::string run_id;
    MessagePayload payload;
    std::string created_at;
    std::int64_t provider_order = 0;
};

struct Plan {
    std::vector<Quarantine> quarantines;
    std::vector<PayloadUpdate> updates;
    std::vector<Synthetic> synthetics;
    bool empty() const { return quarantines.empty() && updates.empty() && synthetics.empty(); }
};

using CallOrders = std::map<std::pair<std::string, std::string>, std::int64_t>;

Result<std::int64_t> required_order(const storage::Statement& row, int column) {
    if (row.is_null(column)) return fail("Ruvek message has no provider order");
    return row.column_int64(column);
}

Result<void> quarantine(Plan& plan, const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                        const std::string& message_id, const MessagePayload& payload, std::string_view short_reason) {
    Quarantine q;
    q.message_id = message_id;
    q.sealed = TRY(seal_history_quarantine(cipher, owner, message_id, payload, short_reason));
    q.reason = "relationship_" + std::string(short_reason);
    plan.quarantines.push_back(std::move(q));
    return {};
}

struct AssistantRow {
    std::string message_id;
    std::string conversation_id;
    std::string sealed;
    std::int64_t provider_order = 0;
};

// The account's messages of `role`, or only those written since the mark
// when the pass has one: then the log drives the loop (CROSS JOIN keeps that
// order), so the pass reads what changed and never walks the table.
std::string messages_of(std::string_view role, const std::optional<std::int64_t>& changed_after) {
    const std::string where = " WHERE owner_account_ref = ?1 AND role = '" + std::string(role) + "'";
    if (!changed_after) return " FROM ruvek_messages" + where + " AND ?2 IS NULL";
    return " FROM (SELECT DISTINCT source_rowid FROM ruvek_sealed_changes WHERE source_table = 'ruvek_messages'"
           " AND seq > ?2) AS changed CROSS JOIN ruvek_messages ON ruvek_messages.rowid = changed.source_rowid" +
           where;
}

Result<void> assistant_pass(storage::Connection& db, const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                            const std::optional<std::int64_t>& changed_after, Plan& plan, CallOrders& orders) {
    const std::vector<AssistantRow> rows = TRY(db.query_all(
        "SELECT message_id, conversation_id, payload_ciphertext, provider_order" +
            messages_of("assistant", changed_after),
        [](const storage::Statement& s) -> Result<AssistantRow> {
            AssistantRow row;
            row.message_id = s.column_text(0);
            row.conversation_id = s.column_text(1);
            row.sealed = TRY(required_ciphertext(s, 2));
            row.provider_order = TRY(required_order(s, 3));
            return row;
        },
        owner, changed_after));
    for (const AssistantRow& row : rows) {
        const MessagePayload payload =
            TRY(open_json(cipher, owner, "message", row.message_id, "payload", row.sealed, read_message_payload));
        auto calls = provider_tool_calls(payload.metadata);
        if (!calls) {
            TRY(quarantine(plan, cipher, owner, row.message_id, payload, "malformed_assistant_tool_metadata"));
            continue;
        }
        for (const types::ProviderToolCall& call : *calls) orders[{row.conversation_id, call.id}] = row.provider_order;
    }
    return {};
}

struct ToolSelect {
    std::string message_id;
    std::string conversation_id;
    std::optional<std::string> run_id;
    std::string sealed;
    std::string created_at;
    std::int64_t provider_order = 0;
};

Result<std::vector<ToolRow>> tool_pass(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                       std::string_view owner, const std::optional<std::int64_t>& changed_after,
                                       Plan& plan) {
    const std::vector<ToolSelect> rows = TRY(db.query_all(
        "SELECT message_id, conversation_id, run_id, payload_ciphertext, created_at, provider_order" +
            messages_of("tool", changed_after) + " ORDER BY conversation_id, provider_order",
        [](const storage::Statement& s) -> Result<ToolSelect> {
            ToolSelect row;
            row.message_id = s.column_text(0);
            row.conversation_id = s.column_text(1);
            row.run_id = s.column_optional_text(2);
            row.sealed = TRY(required_ciphertext(s, 3));
            row.created_at = s.column_text(4);
            row.provider_order = TRY(required_order(s, 5));
            return row;
        },
        owner, changed_after));
    std::vector<ToolRow> kept;
    for (const ToolSelect& row : rows) {
        MessagePayload payload =
            TRY(open_json(cipher, owner, "message", row.message_id, "payload", row.sealed, read_message_payload));
        if (!row.run_id) {
            TRY(quarantine(plan, cipher, owner, row.message_id, payload, "tool_message_run_missing"));
            continue;
        }
        kept.push_back(ToolRow{.message_id = row.message_id,
                               .conversation_id = row.conversation_id,
                               .run_id = *row.run_id,
                               .payload = std::move(payload),
                               .created_at = row.created_at,
                               .provider_order = row.provider_order});
    }
    return kept;
}

// The provider call id a tool result answers: "providerToolCallId", or the
// older "providerCallId" only when the newer key is absent; a string with a
// non-blank character, trimmed. The flag tells whether the older key gave it.
std::optional<std::pair<std::string, bool>> answered_call_id(const json::Value& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    bool legacy = false;
    auto found = metadata.find("providerToolCallId");
    if (found == metadata.end()) {
        found = metadata.find("providerCallId");
        legacy = true;
        if (found == metadata.end()) return std::nullopt;
    }
    if (!found->is_string()) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::pair{std::string(trimmed), legacy};
}

// When the pass reads only the messages written since its mark, the call
// orders of the assistant messages before a result are read on demand: from
// the result back towards the conversation's start, stopping at the first
// that lists its call, so a result costs the distance to its requester.
// `read_below` keeps, per conversation, the lowest order already read, so no
// message is opened twice.
class EarlierRequesters {
public:
    EarlierRequesters(storage::Connection& db, const cipher::RuvekFieldCipher& cipher, std::string_view owner)
        : m_db(db), m_cipher(cipher), m_owner(owner) {}

    // Whether an assistant message before `before` in the conversation lists
    // `call_id`; what it reads goes into `orders`.
    Result<bool> find(const std::string& conversation, const std::string& call_id, std::int64_t before,
                      CallOrders& orders) {
        const auto known = [&] {
            const auto found = orders.find({conversation, call_id});
            return found != orders.end() && found->second < before;
        };
        if (known()) return true;
        auto [below, fresh] = m_read_below.try_emplace(conversation, std::numeric_limits<std::int64_t>::max());
        static_cast<void>(fresh);
        if (!m_earlier) {
            m_earlier = TRY(m_db.prepare(
                "SELECT message_id, payload_ciphertext, provider_order FROM ruvek_messages"
                " WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND role = 'assistant' AND provider_order < ?3"
                " ORDER BY provider_order DESC"));
        }
        m_earlier->reset();
        TRY(m_earlier->bind_all(m_owner, conversation, std::min(before, below->second)));
        while (TRY(m_earlier->step()) == storage::Step::Row) {
            const std::string message_id = m_earlier->column_text(0);
            const std::string sealed = TRY(required_ciphertext(*m_earlier, 1));
            const std::int64_t order = TRY(required_order(*m_earlier, 2));
            below->second = order;
            const MessagePayload payload =
                TRY(open_json(m_cipher, m_owner, "message", message_id, "payload", sealed, read_message_payload));
            // A message whose calls cannot be read was set aside by the full
            // pass that ran before any mark; it requests nothing.
            auto calls = provider_tool_calls(payload.metadata);
            if (!calls) continue;
            for (const types::ProviderToolCall& call : *calls) orders.try_emplace({conversation, call.id}, order);
            if (known()) return true;
        }
        return false;
    }

private:
    storage::Connection& m_db;
    const cipher::RuvekFieldCipher& m_cipher;
    std::string m_owner;
    std::optional<storage::Statement> m_earlier;
    std::map<std::string, std::int64_t> m_read_below;
};

struct DurableCall {
    std::string tool_call_id;
    std::string tool_id;
    std::string sealed;
};

Result<void> linking_pass(storage::Connection& db, const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                          std::vector<ToolRow>& rows, Plan& plan, CallOrders& orders, EarlierRequesters* earlier) {
    auto durable = TRY(db.prepare(
        "SELECT tool_call_id, tool_id, payload_ciphertext FROM ruvek_tool_calls WHERE owner_account_ref = ?1"
        " AND run_id = ?2 AND (provider_call_id = ?3 OR tool_call_id = ?4) ORDER BY requested_at LIMIT 1"));
    auto occupant = TRY(db.prepare(
        "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND provider_order = ?3"));
    std::set<std::pair<std::string, std::int64_t>> planned_slots;
    for (ToolRow& row : rows) {
        const auto answered = answered_call_id(row.payload.metadata);
        if (!answered) {
            TRY(quarantine(plan, cipher, owner, row.message_id, row.payload, "tool_result_provider_call_missing"));
            continue;
        }
        const std::string& call_id = answered->first;
        if (answered->second) {
            row.payload.metadata.erase("providerCallId");
            row.payload.metadata["providerToolCallId"] = call_id;
            PayloadUpdate update;
            update.message_id = row.message_id;
            update.sealed = TRY(seal_json(cipher, owner, "message", row.message_id, "payload", row.payload));
            plan.updates.push_back(std::move(update));
        }
        const auto paired = orders.find({row.conversation_id, call_id});
        if (paired != orders.end() && paired->second < row.provider_order) continue;
        if (earlier && TRY(earlier->find(row.conversation_id, call_id, row.provider_order, orders))) continue;

        std::string tool_call_id;
        if (const auto it = row.payload.metadata.find("toolCallId");
            it != row.payload.metadata.end() && it->is_string()) {
            tool_call_id = it->get<std::string>();
        }
        durable.reset();
        TRY(durable.bind_all(owner, row.run_id, call_id, tool_call_id));
        const std::optional<DurableCall> found = TRY(durable.query_one([](const storage::Statement& s) -> Result<DurableCall> {
            DurableCall call;
            call.tool_call_id = s.column_text(0);
            call.tool_id = s.column_text(1);
            call.sealed = TRY(required_ciphertext(s, 2));
            return call;
        }));
        if (!found) {
            TRY(quarantine(plan, cipher, owner, row.message_id, row.payload, "durable_tool_call_missing"));
            continue;
        }
        const ToolCallPayload tool_payload = TRY(
            open_json(cipher, owner, "toolCall", found->tool_call_id, "payload", found->sealed, read_tool_call_payload));

        Synthetic synthetic;
        synthetic.message_id = history_repair_message_id(row.message_id);
        synthetic.provider_order = row.provider_order - 1;
        // The position before the result may be held by another message of
        // the conversation; storing the repair there is impossible, so the
        // result is set aside instead of failing this and every later pass.
        occupant.reset();
        TRY(occupant.bind_all(owner, row.conversation_id, synthetic.provider_order));
        const std::optional<std::string> holder =
            TRY(occupant.query_one([](const storage::Statement& s) { return s.column_text(0); }));
        if ((holder && *holder != synthetic.message_id) ||
            planned_slots.contains({row.conversation_id, synthetic.provider_order})) {
            TRY(quarantine(plan, cipher, owner, row.message_id, row.payload, HISTORY_REPAIR_SLOT_TAKEN));
            continue;
        }
        synthetic.tool_message_id = row.message_id;
        synthetic.conversation_id = row.conversation_id;
        synthetic.run_id = row.run_id;
        synthetic.created_at = row.created_at;
        synthetic.provider_call_id = call_id;
        json::Value metadata = json::Value::object();
        metadata["historyRepair"] = "legacy_orphan_tool_result";
        metadata["providerContentWasNull"] = true;
        metadata["providerToolCalls"] = json::Value::array(
            {types::to_value(types::ProviderToolCall{.id = call_id, .name = found->tool_id, .arguments = tool_payload.arguments})});
        synthetic.sealed = TRY(seal_json(cipher, owner, "message", synthetic.message_id, "payload",
                                         MessagePayload{.content = "", .metadata = std::move(metadata)}));
        planned_slots.insert({row.conversation_id, synthetic.provider_order});
        orders[{row.conversation_id, call_id}] = synthetic.provider_order;
        plan.synthetics.push_back(std::move(synthetic));
    }
    return {};
}

Result<void> write(storage::Connection& db, std::string_view owner, const Plan& plan, const std::string& time) {
    for (const Quarantine& q : plan.quarantines) {
        TRY(db.execute("UPDATE ruvek_messages SET role = 'assistant', run_id = NULL, request_id = NULL,"
                       " status = 'failed', content = '', metadata_json = '{}', payload_ciphertext = ?1"
                       " WHERE owner_account_ref = ?2 AND message_id = ?3",
                       q.sealed, owner, q.message_id));
        TRY(db.execute("INSERT INTO ruvek_account_quarantine (source_table, source_key, reason, quarantined_at)"
                       " VALUES (?1, ?2, ?3, ?4) ON CONFLICT (source_table, source_key) DO NOTHING",
                       HISTORY_QUARANTINE_SOURCE, q.message_id, q.reason, time));
    }
    for (const PayloadUpdate& u : plan.updates) {
        TRY(db.execute("UPDATE ruvek_messages SET payload_ciphertext = ?1 WHERE owner_account_ref = ?2"
                       " AND message_id = ?3",
                       u.sealed, owner, u.message_id));
    }
    for (const Synthetic& s : plan.synthetics) {
        // The rebuilt call goes into the result's line just before it: it
        // follows what the result followed, and the result follows it, so a
        // later version leaves or shows both together.
        TRY(db.execute("INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, request_id,"
                       " role, content, status, metadata_json, created_at, payload_ciphertext, provider_order,"
                       " parent_message_id, on_path)"
                       " SELECT ?1, ?2, ?3, ?4, NULL, 'assistant', '', 'completed', '{}', ?5, ?6, ?7,"
                       " t.parent_message_id, t.on_path FROM ruvek_messages t WHERE t.owner_account_ref = ?1"
                       " AND t.message_id = ?8 ON CONFLICT DO NOTHING",
                       owner, s.message_id, s.conversation_id, s.run_id, s.created_at, s.sealed, s.provider_order,
                       s.tool_message_id));
        if (db.changes() == 1) {
            TRY(db.execute("UPDATE ruvek_messages SET parent_message_id = ?1 WHERE owner_account_ref = ?2"
                           " AND message_id = ?3",
                           s.message_id, owner, s.tool_message_id));
        }
        TRY(db.execute("INSERT INTO ruvek_provider_history_repairs (owner_account_ref, tool_message_id,"
                       " assistant_message_id, provider_call_id, repaired_at) VALUES (?1, ?2, ?3, ?4, ?5)"
                       " ON CONFLICT (owner_account_ref, tool_message_id) DO NOTHING",
                       owner, s.tool_message_id, s.message_id, s.provider_call_id, time));
    }
    return {};
}

}  // namespace

std::string history_repair_message_id(std::string_view tool_message_id) {
    return std::string(HISTORY_REPAIR_MESSAGE_PREFIX) + talix::crypto::sha256_hex(tool_message_id);
}

Result<std::string> seal_history_quarantine(const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                                            std::string_view message_id, const MessagePayload& payload,
                                            std::string_view reason) {
    const std::string original = TRY(json::write_compact(payload.metadata));
    json::Value metadata = json::Value::object();
    metadata["legacyRelationshipQuarantined"] = std::string(reason);
    metadata["originalMetadataSha256"] = talix::crypto::sha256_hex(original);
    return seal_json(cipher, owner, "message", message_id, "payload",
                     MessagePayload{.content = payload.content, .metadata = std::move(metadata)});
}

Result<void> repair_legacy_provider_history(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                            std::string_view owner, std::optional<std::int64_t> changed_after) {
    Plan plan;
    CallOrders orders;
    TRY(assistant_pass(db, cipher, owner, changed_after, plan, orders));
    std::vector<ToolRow> rows = TRY(tool_pass(db, cipher, owner, changed_after, plan));
    std::optional<EarlierRequesters> earlier;
    if (changed_after && !rows.empty()) earlier.emplace(db, cipher, owner);
    TRY(linking_pass(db, cipher, owner, rows, plan, orders, earlier ? &*earlier : nullptr));
    if (plan.empty()) return {};
    const std::string time = now();
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
        return fail("Unable to begin Ruvek history repair: " + begun.error());
    }
    if (auto written = write(db, owner, plan, time); !written) {
        static_cast<void>(db.exec("ROLLBACK"));
        return written;
    }
    TALIX_FAILPOINT("ruvek_store.history_repair_written");
    if (auto committed = db.exec("COMMIT"); !committed) {
        if (!db.is_autocommit()) static_cast<void>(db.exec("ROLLBACK"));
        return fail("Unable to commit Ruvek history repair: " + committed.error());
    }
    return {};
}

}  // namespace talix::ruvek::store
