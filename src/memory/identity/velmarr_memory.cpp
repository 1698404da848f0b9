#include "memory/identity/velmarr_memory.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/unicode.h"
#include "memory/identity/persona.h"
#include "memory/identity/user_document.h"
#include "memory/ledger/reads.h"
#include "memory/vault/onboarding.h"
#include "memory/wiki/context.h"

namespace talix::memory::documents {

Result<VelmarrPromptMemory> prepare_velmarr_prompt_memory_under_lease(const commands::MemoryAccountLease& lease,
                                                                      bool capture, std::string conversation_id,
                                                                      std::optional<std::string> source_message_id,
                                                                      std::string_view instruction,
                                                                      node::ContextCardRequest request) {
    commands::MemoryCommandSession& session = lease.session();
    ledger::MemoryStore& store = session.store;

    std::optional<node::NodeCaptureResult> captured;
    if (capture) {
        captured = TRY(lease.capture_node("velmarr", std::move(conversation_id), std::move(source_message_id),
                                          std::nullopt, std::string(VELMARR_CAPTURE_SOURCE), std::string(instruction),
                                          {}));
    }

    // The persona: by id, the one live record the full list would give first.
    std::string persona;
    auto stored = TRY(ledger::read(store.connection(), VELMARR_DOCUMENT_ID));
    if (stored && !stored->tombstone) {
        if (stored->markdown == earlier_default_velmarr_document()) {
            const auto outcome =
                TRY(lease.write_record(velmarr_document_mutation(default_velmarr_document(), stored->revision)));
            persona = outcome.record.markdown;
        } else {
            persona = std::move(stored->markdown);
        }
    } else {
        const auto outcome = TRY(lease.write_record(velmarr_document_mutation(default_velmarr_document(), 0)));
        persona = outcome.record.markdown;
    }

    const std::set<std::string> suppressed = TRY(store.suppressed_profile_fact_keys());
    auto records = TRY(live_profile_fact_records(store.connection()));
    UserDocument user = render_user_document(facts_of_records(std::move(records), suppressed));
    if (!onboarding_files_covered(user.facts) && lease.artifact_workspace_root())
        append_onboarding_vault_fallback(user, vault::onboarding_vault_sections_at(*lease.artifact_workspace_root()));

    request.write_status = std::move(captured);
    const std::size_t budget = std::clamp<std::size_t>(request.max_chars, 1, MAX_PROMPT_MEMORY_CHARS);
    const std::string excerpts =
        TRY(wiki::relevant_wiki_context(store, session.account_ref, instruction, budget / 4));
    if (!excerpts.empty()) {
        const auto left = static_cast<std::int64_t>(budget) -
                          static_cast<std::int64_t>(unicode::scalar_count(excerpts)) - 2;
        request.max_chars = static_cast<std::size_t>(std::max<std::int64_t>(left, 1));
    }
    const node::ContextCardResult card = TRY(store.build_context_card(request));
    std::string context = card.card;
    if (!excerpts.empty()) context += "\n\n" + excerpts;
    return VelmarrPromptMemory{std::move(persona), std::move(user.markdown), std::move(context)};
}

}  // namespace talix::memory::documents
