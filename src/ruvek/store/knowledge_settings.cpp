// A conversation's knowledge and the account's default: one row each, the
// folder ids a JSON array in the order chosen.
#include "ruvek/store/knowledge_settings.h"

#include <algorithm>

#include "base/json.h"
#include "base/unicode.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/store.h"
#include "ruvek/store/text.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

std::vector<std::string> folder_ids_from_column(std::string_view text) {
    std::vector<std::string> out;
    const json::Value parsed = json::Value::parse(text, nullptr, false);
    if (!parsed.is_array()) return out;
    for (const json::Value& id : parsed)
        if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
}

std::string folder_ids_column(const std::vector<std::string>& ids) { return json::Value(ids).dump(); }

bool holds_control(std::string_view text) {
    bool found = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) found = true;
    });
    return found;
}

}  // namespace

Result<std::vector<std::string>> checked_folder_ids(const std::vector<std::string>& folder_ids) {
    std::vector<std::string> out;
    for (const std::string& given : folder_ids) {
        const std::string_view id = unicode::trim_whitespace(given);
        if (id.empty() || id.size() > KNOWLEDGE_FOLDER_ID_MAX_BYTES || !unicode::is_valid_utf8(id) || holds_control(id))
            return fail(std::string(KNOWLEDGE_FOLDER_ID_INVALID));
        if (std::ranges::find(out, id) == out.end()) out.emplace_back(id);
    }
    if (out.size() > KNOWLEDGE_FOLDERS_MAX) return fail(std::string(KNOWLEDGE_TOO_MANY_FOLDERS));
    return out;
}

Result<void> take_default_knowledge(storage::Connection& db, std::string_view owner_account_ref,
                                    std::string_view conversation_id) {
    // Only a default that is on is written: a conversation without a row
    // uses no knowledge, as one made before there was any.
    auto taken = db.execute(
        "INSERT INTO ruvek_conversation_knowledge (owner_account_ref, conversation_id, notes, folder_ids, updated_at)"
        " SELECT owner_account_ref, ?2, knowledge_notes, knowledge_folder_ids, ?3"
        " FROM ruvek_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default'"
        " AND (knowledge_notes = 1 OR json_array_length(knowledge_folder_ids) > 0)",
        owner_account_ref, conversation_id, now());
    if (!taken) return fail("Unable to give the Ruvek conversation its knowledge settings: " + taken.error());
    return {};
}

Result<KnowledgeSettings> RuvekStore::conversation_knowledge(std::string_view conversation_id) {
    OperationScope scope(*this);
    // Another account's id reads as unknown, as every conversation operation
    // answers it.
    TRY(conversation_summary(conversation_id));
    const auto row = TRY(m_db.query_one(
        "SELECT notes, folder_ids FROM ruvek_conversation_knowledge WHERE owner_account_ref = ?1"
        " AND conversation_id = ?2",
        [](const storage::Statement& r) {
            return KnowledgeSettings{.notes = r.column_int64(0) == 1, .folder_ids = folder_ids_from_column(r.column_view(1))};
        },
        m_owner, conversation_id));
    return row.value_or(KnowledgeSettings{});
}

Result<KnowledgeSettings> RuvekStore::default_knowledge() {
    const auto row = TRY(m_db.query_one(
        "SELECT knowledge_notes, knowledge_folder_ids FROM ruvek_runtime_settings WHERE owner_account_ref = ?1"
        " AND id = 'default'",
        [](const storage::Statement& r) {
            return KnowledgeSettings{.notes = r.column_int64(0) == 1, .folder_ids = folder_ids_from_column(r.column_view(1))};
        },
        m_owner));
    return row.value_or(KnowledgeSettings{});
}

Result<KnowledgeSettings> RuvekStore::set_conversation_knowledge(std::string_view conversation_id,
                                                                 const KnowledgeSettings& settings) {
    OperationScope scope(*this);
    const std::vector<std::string> ids = TRY(checked_folder_ids(settings.folder_ids));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    TRY(conversation_summary(conversation_id));
    auto written = m_db.execute(
        "INSERT INTO ruvek_conversation_knowledge (owner_account_ref, conversation_id, notes, folder_ids, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (owner_account_ref, conversation_id)"
        " DO UPDATE SET notes = ?3, folder_ids = ?4, updated_at = ?5",
        m_owner, conversation_id, settings.notes ? 1 : 0, folder_ids_column(ids), now());
    if (!written) return fail("Unable to update the Ruvek conversation's knowledge: " + written.error());
    KnowledgeSettings out = TRY(conversation_knowledge(conversation_id));
    TRY(transaction.commit());
    return out;
}

Result<KnowledgeSettings> RuvekStore::set_default_knowledge(const KnowledgeSettings& settings) {
    const std::vector<std::string> ids = TRY(checked_folder_ids(settings.folder_ids));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    auto written = m_db.execute(
        "UPDATE ruvek_runtime_settings SET knowledge_notes = ?2, knowledge_folder_ids = ?3, updated_at = ?4"
        " WHERE owner_account_ref = ?1 AND id = 'default'",
        m_owner, settings.notes ? 1 : 0, folder_ids_column(ids), now());
    if (!written) return fail("Unable to update Ruvek's knowledge settings: " + written.error());
    if (m_db.changes() != 1) return fail("Unable to update Ruvek's knowledge settings: the account has no settings");
    KnowledgeSettings out = TRY(default_knowledge());
    TRY(transaction.commit());
    return out;
}

Result<std::int64_t> RuvekStore::forget_knowledge_folder(std::string_view folder_id) {
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const auto without = [](std::string_view column) {
        return "(SELECT json_group_array(value) FROM (SELECT value FROM json_each(" + std::string(column) +
               ") WHERE value <> ?2 ORDER BY key))";
    };
    const auto holds = [](std::string_view column) {
        return "EXISTS (SELECT 1 FROM json_each(" + std::string(column) + ") WHERE value = ?2)";
    };
    auto conversations = m_db.execute("UPDATE ruvek_conversation_knowledge SET folder_ids = " + without("folder_ids") +
                                          " WHERE owner_account_ref = ?1 AND " + holds("folder_ids"),
                                      m_owner, folder_id);
    if (!conversations) return fail("Unable to take the folder out of Ruvek's knowledge: " + conversations.error());
    const std::int64_t changed = m_db.changes();
    auto account = m_db.execute("UPDATE ruvek_runtime_settings SET knowledge_folder_ids = " +
                                    without("knowledge_folder_ids") + " WHERE owner_account_ref = ?1 AND " +
                                    holds("knowledge_folder_ids"),
                                m_owner, folder_id);
    if (!account) return fail("Unable to take the folder out of Ruvek's knowledge: " + account.error());
    TRY(transaction.commit());
    return changed;
}

}  // namespace talix::ruvek::store
