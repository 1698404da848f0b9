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

Result<std::vector<MemoryFollowMark>> RuvekStore::memory_follow_marks() {
    return m_db.query_all(
        "SELECT conversation_id, mark FROM ruvek_memory_to_follow WHERE owner_account_ref = ?1"
        " ORDER BY conversation_id ASC",
        [](const storage::Statement& row) -> Result<MemoryFollowMark> {
            return MemoryFollowMark{.conversation_id = row.column_text(0), .mark = row.column_int64(1)};
        },
        m_owner);
}

Result<std::optional<std::int64_t>> RuvekStore::memory_follow_mark(std::string_view conversation_id) {
    return m_db.query_one(
        "SELECT mark FROM ruvek_memory_to_follow WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id);
}

Result<void> RuvekStore::memory_followed(const MemoryFollowMark& followed) {
    auto cleared = m_db.execute(
        "DELETE FROM ruvek_memory_to_follow WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND mark = ?3",
        m_owner, followed.conversation_id, followed.mark);
    if (!cleared) return fail("Unable to update Ruvek conversation: " + cleared.error());
    return {};
}

}  // namespace talix::ruvek::store
