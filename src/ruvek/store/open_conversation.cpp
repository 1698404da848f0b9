// The conversation the chat last had open, one per account, kept in the
// account's runtime settings row: the chat opens it again after a start or
// a return to the account. It names a conversation only, so nothing of it is
// sealed; it may name one deleted since, which tells the chat to open the
// newest rather than none.
#include "ruvek/store/conversations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::store {

Result<std::optional<std::string>> RuvekStore::open_conversation() {
    auto read = m_db.query_one(
        "SELECT open_conversation_id FROM ruvek_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default'"
        " AND open_conversation_id IS NOT NULL",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner);
    if (!read) return fail("Unable to read the open Ruvek conversation: " + read.error());
    return std::move(*read);
}

Result<void> RuvekStore::remember_open_conversation(std::string_view conversation_id) {
    auto transaction = TRY(OuterTransaction::begin(m_db));
    // The account's own conversation only: another account's id reads as
    // unknown, as every other conversation operation answers it.
    const auto known = TRY(m_db.query_one(
        "SELECT 1 FROM ruvek_conversations WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
            std::string(NOT_BEING_IMPORTED),
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, conversation_id));
    if (!known) return fail(std::string(CONVERSATION_NOT_FOUND));
    // View state, not a settings change: the settings keep their updated_at.
    auto kept = m_db.execute(
        "UPDATE ruvek_runtime_settings SET open_conversation_id = ?1 WHERE owner_account_ref = ?2 AND id = 'default'",
        conversation_id, m_owner);
    if (!kept) return fail("Unable to keep the open Ruvek conversation: " + kept.error());
    return transaction.commit();
}

}  // namespace talix::ruvek::store
