// The knowledge a conversation answers from, and the account's default for
// new conversations: checked against the account's own folders, then
// stored in the account fence.
#include <algorithm>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

json::Ordered knowledge_settings_json(const store::KnowledgeSettings& settings) {
    json::Ordered out = json::Ordered::object();
    out["notes"] = settings.notes;
    out["folderIds"] = settings.folder_ids;
    return out;
}

Result<json::Ordered> set_ruvek_conversation_knowledge(RuvekCommandState& state, const knowledge::FolderCatalog& folders,
                                                       types::RuvekConversationKnowledgeInput input) {
    const std::vector<std::string> ids = TRY(store::checked_folder_ids(input.folder_ids));
    return state.with_active_store([&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        if (!ids.empty()) {
            const std::vector<std::string> own = TRY(folders.folder_ids(store.owner_account_ref()));
            for (const std::string& id : ids)
                if (std::ranges::find(own, id) == own.end()) return fail(std::string(KNOWLEDGE_FOLDER_NOT_OWN));
        }
        const store::KnowledgeSettings wanted{.notes = input.notes, .folder_ids = ids};
        std::optional<std::string> conversation;
        if (input.conversation_id) conversation = std::string(unicode::trim_whitespace(*input.conversation_id));
        const store::KnowledgeSettings saved = conversation ? TRY(store.set_conversation_knowledge(*conversation, wanted))
                                                            : TRY(store.set_default_knowledge(wanted));
        json::Ordered out;
        out["conversationId"] = conversation ? json::Ordered(*conversation) : json::Ordered(nullptr);
        out.update(knowledge_settings_json(saved));
        return out;
    });
}

Result<bool> default_notes_knowledge(RuvekCommandState& state, std::string_view account_ref) {
    return state.with_current_store([&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<bool> {
        // Another account's setting would be shown as this one's.
        if (store.owner_account_ref() != account_ref) return fail(std::string(KNOWLEDGE_ACCOUNT_CHANGED));
        return TRY(store.default_knowledge()).notes;
    });
}

Result<void> remove_folder_from_knowledge(RuvekCommandState& state, std::string_view account_ref,
                                          std::string_view folder_id, const std::function<Result<void>()>& remove) {
    // The fence is the one set_ruvek_conversation_knowledge checks folders
    // in, so no conversation can choose the folder between the two steps.
    return state.with_follow_up_store(account_ref, CHANGED_REMOVING_KNOWLEDGE_FOLDER,
                                      [&](store::RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
                                          TRY(store.forget_knowledge_folder(folder_id));
                                          return remove();
                                      });
}

}  // namespace talix::ruvek::commands
