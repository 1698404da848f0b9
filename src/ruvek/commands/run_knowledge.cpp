#include "ruvek/commands/run_knowledge.h"

#include <utility>
#include <vector>

#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/store.h"
#include "knowledge/notes/notes_source.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

Result<std::unique_ptr<knowledge::retrieval::Retriever>> run_retriever(integration::RuvekCommandState& state,
                                                                       store::RuvekStore& store,
                                                                       const types::RuvekRun& run) {
    const store::KnowledgeSettings settings = TRY(store.conversation_knowledge(run.conversation_id));
    std::vector<std::unique_ptr<knowledge::Source>> sources;
    // The notes of the account this run's store belongs to: memory refuses
    // them once it has bound another.
    if (settings.notes && state.memory())
        sources.push_back(std::make_unique<knowledge::notes::NotesSource>(state.memory(), store.owner_account_ref()));
    if (!settings.folder_ids.empty())
        sources.push_back(std::make_unique<knowledge::folders::FolderSource>(
            knowledge::folders::index_path(state.workspace_root(), store.owner_account_ref()), settings.folder_ids));
    if (sources.empty()) return std::unique_ptr<knowledge::retrieval::Retriever>();
    return std::make_unique<knowledge::retrieval::Retriever>(std::move(sources));
}

}  // namespace talix::ruvek::commands
