// A conversation's own sampling values and local model: one statement on its
// settings row, for the account's own conversations only.
#include "base/unicode.h"
#include "ruvek/model_catalog/local_models.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/store.h"
#include "ruvek/store/text.h"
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

Result<types::RuvekConversationSummary> RuvekStore::set_conversation_model(std::string_view conversation_id,
                                                                          const std::optional<std::string>& model) {
    OperationScope scope(*this);
    // The same bound as the account's model; a blank one follows the account.
    std::optional<std::string> chosen;
    if (model && !unicode::trim_whitespace(*model).empty()) chosen = TRY(required_text("Ruvek model", 300, *model));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    TRY(conversation_summary(conversation_id));
    if (chosen) {
        const types::RuvekProviderState state = TRY(provider_state());
        if (state.provider != model_catalog::LOCAL_PROVIDER || state.method != model_catalog::LOCAL_PROVIDER)
            return fail("A conversation picks its own model while the built-in model answers; the connected "
                        "provider's model is chosen for the account.");
        bool offered = false;
        for (const auto& m : TRY(provider_models()))
            if (m.model_id == *chosen && m.selectable) offered = true;
        if (!offered)
            return fail("The local model " + *chosen +
                        " cannot run now: it is not in the list, or its file has moved. Choose another model in the "
                        "model picker.");
    }
    auto updated = m_db.execute(
        "INSERT INTO ruvek_conversation_settings (owner_account_ref, conversation_id, model) VALUES (?2, ?3, ?1)"
        " ON CONFLICT (owner_account_ref, conversation_id) DO UPDATE SET model = ?1",
        chosen, m_owner, conversation_id);
    if (!updated) return fail("Unable to update the Ruvek conversation's settings: " + updated.error());
    types::RuvekConversationSummary out = TRY(conversation_summary(conversation_id));
    TRY(transaction.commit());
    return out;
}

}  // namespace talix::ruvek::store
