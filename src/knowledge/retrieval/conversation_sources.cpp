#include "knowledge/retrieval/conversation_sources.h"

#include <utility>

#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/store.h"
#include "knowledge/notes/notes_source.h"

namespace talix::knowledge::retrieval {

Result<std::vector<std::string>> account_folder_ids(const std::filesystem::path& workspace_root,
                                                   std::string_view owner_account_ref) {
    auto store = TRY(folders::FolderStore::open(folders::index_path(workspace_root, owner_account_ref)));
    std::vector<std::string> ids;
    for (const folders::Folder& folder : TRY(store.folders())) ids.push_back(folder.folder_id);
    return ids;
}

AccountFolders account_folders(const std::filesystem::path& workspace_root, std::string_view owner_account_ref) {
    auto ids = account_folder_ids(workspace_root, owner_account_ref);
    if (!ids) return AccountFolders{{}, std::string(folders::folders_unsearched(ids.error()))};
    return AccountFolders{std::move(*ids), std::nullopt};
}

std::unique_ptr<Retriever> conversation_retriever(ConversationSources sources) {
    std::vector<std::unique_ptr<Source>> chosen;
    if (sources.notes && sources.memory)
        chosen.push_back(std::make_unique<notes::NotesSource>(std::move(sources.memory), sources.owner_account_ref,
                                                              std::move(sources.opened_memory_ids)));
    if (!sources.folder_ids.empty())
        chosen.push_back(std::make_unique<folders::FolderSource>(
            folders::index_path(sources.workspace_root, sources.owner_account_ref), std::move(sources.folder_ids)));
    return std::make_unique<Retriever>(std::move(chosen));
}

}  // namespace talix::knowledge::retrieval
