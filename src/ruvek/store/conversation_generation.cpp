// A conversation's own sampling values: one statement on its settings row,
// for the account's own conversations only.
#include "ruvek/store/conversations.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {

Result<types::RuvekConversationSummary> RuvekStore::set_conversation_generation(
    std::string_view conversation_id, const types::GenerationSettings& values) {
    OperationScope scope(*this);
    const types::GenerationSettings checked = TRY(checked_generation(values));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    // Another account's id reads as unknown, as every conversation operation
    // answers it.
    TRY(conversation_summary(conversation_id));
    auto updated = m_db.execute(
        "INSERT INTO ruvek_conversation_settings (owner_account_ref, conversation_id, temperature, top_p,"
        " max_output_tokens) VALUES (?4, ?5, ?1, ?2, ?3) ON CONFLICT (owner_account_ref, conversation_id)"
        " DO UPDATE SET temperature = ?1, top_p = ?2, max_output_tokens = ?3",
        checked.temperature, checked.top_p, checked.max_output_tokens, m_owner, conversation_id);
    if (!updated) return fail("Unable to update the Ruvek conversation's settings: " + updated.error());
    types::RuvekConversationSummary out = TRY(conversation_summary(conversation_id));
    TRY(transaction.commit());
    return out;
}

}  // namespace talix::ruvek::store
