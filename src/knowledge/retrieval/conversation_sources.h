// The sources a conversation's knowledge settings choose, built for one
// account: "My notes" through the memory (refused once memory binds another
// account) and the chosen folders through the account's folder index. What
// a run retrieves from and what search_knowledge searches. Any thread; the
// retriever it answers is used by one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/retrieval/retriever.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::knowledge::retrieval {

struct ConversationSources {
    // The memory of the signed-in account; null when the program runs
    // without memory (the notes are then left out).
    std::shared_ptr<memory::commands::MemoryCommandState> memory;
    std::string owner_account_ref;
    std::filesystem::path workspace_root;
    bool notes = false;
    std::vector<std::string> folder_ids;
    // Sealed records the user opened for the conversation.
    std::set<std::string> opened_memory_ids;
};

// The ids of the folders the account added as knowledge, from its index.
[[nodiscard]] Result<std::vector<std::string>> account_folder_ids(const std::filesystem::path& workspace_root,
                                                                  std::string_view owner_account_ref);

// The account's folders for a search of all of them: their ids, or none and
// the sentence that says they were left out when the index cannot be read,
// so the notes are still searched.
struct AccountFolders {
    std::vector<std::string> folder_ids;
    std::optional<std::string> left_out;
};
[[nodiscard]] AccountFolders account_folders(const std::filesystem::path& workspace_root,
                                             std::string_view owner_account_ref);

// A retriever over the notes when on and the folders when any; an empty one
// (which answers nothing) when knowledge is off.
[[nodiscard]] std::unique_ptr<Retriever> conversation_retriever(ConversationSources sources);

}  // namespace talix::knowledge::retrieval
