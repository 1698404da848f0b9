#include "ruvek/commands/run_knowledge.h"

#include <utility>

#include "knowledge/retrieval/conversation_sources.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

Result<std::unique_ptr<knowledge::retrieval::Retriever>> run_retriever(integration::RuvekCommandState& state,
                                                                       store::RuvekStore& store,
                                                                       const types::RuvekRun& run) {
    store::KnowledgeSettings settings = TRY(store.conversation_knowledge(run.conversation_id));
    // The notes of the account this run's store belongs to: memory refuses
    // them once it has bound another.
    auto retriever = knowledge::retrieval::conversation_retriever(knowledge::retrieval::ConversationSources{
        .memory = state.memory(),
        .owner_account_ref = store.owner_account_ref(),
        .workspace_root = state.workspace_root(),
        .notes = settings.notes,
        .folder_ids = std::move(settings.folder_ids),
    });
    // Knowledge off, or only the notes on in a program without memory:
    // nothing to retrieve from.
    if (retriever->empty()) return std::unique_ptr<knowledge::retrieval::Retriever>();
    return retriever;
}

}  // namespace talix::ruvek::commands
