// The user messages a conversation shows on its line, which the memory's
// facts taken from messages follow.
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::store {

Result<std::optional<std::set<std::string>>> RuvekStore::shown_user_message_ids(std::string_view conversation_id) {
    const auto known = TRY(m_db.query_one(
        "SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
            std::string(NOT_BEING_IMPORTED),
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id));
    if (!known) return std::optional<std::set<std::string>>();
    const auto ids = TRY(m_db.query_all(
        "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND on_path = 1 AND role = 'user'",
        [](const storage::Statement& row) -> Result<std::string> { return row.column_text(0); }, m_owner,
        conversation_id));
    return std::optional<std::set<std::string>>(std::set<std::string>(ids.begin(), ids.end()));
}

Result<std::vector<types::RuvekMessage>> RuvekStore::shown_user_messages(std::string_view conversation_id) {
    OperationScope scope(*this);
    auto shown = m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND on_path = 1"
            " AND role = 'user' ORDER BY provider_order ASC, rowid ASC",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        conversation_id);
    if (!shown) return fail("Unable to load Ruvek message: " + shown.error());
    return std::move(*shown);
}

}  // namespace talix::ruvek::store
